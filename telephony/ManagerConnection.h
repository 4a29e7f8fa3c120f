// The telephony component's line-oriented TCP client to the Asterisk Manager Interface.
//
// Everything runs on the caller's thread and returns when done: no callbacks or background
// reads. Lines are US-ASCII: WriteLn sends the text plus CR LF (characters above 7F go out as
// '?'); WriteLines sends a whole action the same way in one send; ReadLn returns the next
// LF-terminated line without its LF and one CR before it (bytes above 7F come back as '?'). Each
// wait for incoming bytes is bounded by ReadTimeout, each connect attempt by ConnectTimeout (and,
// given a NameLookup, the lookup by LookupWait); Connected and LineReady never wait.
//
// A connection that ends (closed by the peer, reset, a failed write) keeps its descriptor until
// the next Connect or its destruction, so a thread waiting on the socket never sees the number
// reused for something else.
//
// Failures throw dorvex::ConnectionError (a dorvex::SocketError when the system reported an
// error number); what() is the message.
#pragma once
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/lookup.h"
#include "platform/socket.h"
#include "telephony/LineBuffer.h"

namespace dorvex {

// Every failure of the manager connection. Reason() tells the kinds apart without comparing
// texts; what() is the message the caller reports.
class ConnectionError : public std::exception {
 public:
  enum class Kind {
    kAlreadyConnected,  // "Already connected."
    kNotConnected,      // "Not Connected"
    kClosedGracefully,  // "Connection Closed Gracefully."
    kReadTimedOut,      // "Read timed out."
    kConnectTimedOut,   // "Connect timed out."
    kMaxLineLength,     // "Max line length exceeded."
    kHostRequired,      // empty message
    kPortRequired,      // empty message
    kSocket,            // a SocketError
  };
  ConnectionError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  explicit ConnectionError(Kind kind);  // with the fixed message of that kind
  Kind Reason() const noexcept { return kind_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  Kind kind_;
  std::string message_;
};

// A failure the system reported with a (Winsock) error number.
// Message: "Socket Error # <number>\r\n<text>", the text empty for numbers without one.
class SocketError : public ConnectionError {
 public:
  explicit SocketError(int code);
  int Code() const noexcept { return code_; }
  static std::string MessageFor(int code);

 private:
  int code_;
};

class ManagerConnection {
 public:
  ManagerConnection();
  ~ManagerConnection();  // closes an open connection (shutdown, close)
  ManagerConnection(const ManagerConnection&) = delete;
  ManagerConnection& operator=(const ManagerConnection&) = delete;

  void SetHost(std::u16string host) { host_ = std::move(host); }
  const std::u16string& Host() const { return host_; }
  // Keeps the low 16 bits: 70000 gives 4464, -1 gives 65535, 65536 gives 0.
  void SetPort(int32_t port) { port_ = static_cast<uint16_t>(static_cast<uint32_t>(port)); }
  uint16_t Port() const { return port_; }
  // Bound of one connect attempt, ms; <= 0 checks once without waiting.
  void SetConnectTimeout(int32_t ms) { connect_timeout_ms_ = ms; }
  int32_t ConnectTimeout() const { return connect_timeout_ms_; }
  // Bound of each wait for incoming bytes, ms; <= 0 does not wait.
  void SetReadTimeout(int32_t ms) { read_timeout_ms_ = ms; }
  int32_t ReadTimeout() const { return read_timeout_ms_; }
  // Host names go to `lookup` (owned by the caller, which keeps it alive) and Connect waits for
  // it at most `wait_ms`; a lookup still running fails the attempt as "Connect timed out.".
  // Without one, the name is looked up on the caller's thread.
  void SetNameLookup(platform::NameLookup* lookup, int32_t wait_ms) {
    lookup_ = lookup;
    lookup_wait_ms_ = wait_ms;
  }

  // Opens the connection; returns as soon as it is established. Fails with "Already
  // connected." while Connected(), the host-/port-required errors on an empty host or port 0,
  // a socket error (refused, host not found, ...) or "Connect timed out."; after any failure but
  // the first three the connection is in its never-opened state.
  void Connect();
  // Without waiting: takes in what has arrived, then tells whether the connection can still
  // deliver. True while open; after the peer has closed, true only while a complete line is
  // buffered. Throws only for a receive failure other than abort, shutdown or reset.
  bool Connected();
  // Sends the text and CR LF, returning when the system has accepted every byte.
  void WriteLn(std::u16string_view text);
  // Sends each line and CR LF, all in one send: the bytes of WriteLn line by line, without the
  // small writes that meet the peer's delayed acknowledgement.
  void WriteLines(std::initializer_list<std::u16string_view> lines);
  // The next line. Waits up to ReadTimeout for each arrival of bytes; "Read timed out." when
  // nothing came.
  std::u16string ReadLn();
  // Without waiting: would ReadLn return at once? True for a complete line buffered or just
  // arrived, and for an over-long line (ReadLn then fails at once with "Max line length
  // exceeded."). False when never opened.
  bool LineReady();
  // LineReady and Connected in one non-waiting look, for the event watcher, whose quiet ticks
  // should cost the host's thread as little as possible: where the system notifies arrivals
  // through the calling thread's message loop, the socket is not asked at all until one has come.
  enum class Readiness {
    kLine,     // ReadLn returns at once
    kWaiting,  // open, nothing complete yet
    kGone,     // cannot deliver a line any more: Connected() is false
  };
  Readiness Poll();

  // Bytes held in the input buffer (diagnostics and the memory bound).
  size_t BufferedBytes() const { return input_.BufferedBytes(); }
  // The socket while the connection is open, for a thread that waits for arrivals; null once
  // it has ended or before it was opened.
  const platform::TcpSocket* SocketWhileOpen() const {
    return state_ == State::kOpen ? &socket_ : nullptr;
  }

 private:
  enum class State { kNeverOpened, kOpen, kClosed };
  // What taking in bytes from the socket ended with.
  enum class Intake { kData, kNothing, kEndOfStream, kClosedByError };

  Intake TakeIn(int& error_out);
  void Send(const std::string& bytes);
  void EndStream();
  void ResetToNeverOpened();

  std::u16string host_;
  uint16_t port_ = 0;
  int32_t connect_timeout_ms_ = 100;
  int32_t read_timeout_ms_ = 10;
  platform::NameLookup* lookup_ = nullptr;
  int32_t lookup_wait_ms_ = 0;

  State state_ = State::kNeverOpened;
  dorvex::platform::TcpSocket socket_;
  dorvex::LineBuffer input_;
  std::vector<char> scratch_;
};

}  // namespace dorvex
