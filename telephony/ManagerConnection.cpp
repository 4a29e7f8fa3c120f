#include "telephony/ManagerConnection.h"

#include <cstdio>

#include "platform/text.h"

namespace dorvex {
namespace {

// The exchange streams events while the host's thread may not read for seconds; the exchange
// drops a client whose window stays closed, so the system has to hold a burst for us.
constexpr int kReceiveBufferBytes = 1024 * 1024;
constexpr size_t kScratchBytes = 64 * 1024;
// One intake takes at most this much, so a peer that sends faster than we read cannot keep a
// single call (which should never wait) busy for ever.
constexpr size_t kMaxIntakeBytes = 1024 * 1024;

const char* FixedMessage(ConnectionError::Kind kind) {
  using K = ConnectionError::Kind;
  switch (kind) {
    case K::kAlreadyConnected:
      return "Already connected.";
    case K::kNotConnected:
      return "Not Connected";
    case K::kClosedGracefully:
      return "Connection Closed Gracefully.";
    case K::kReadTimedOut:
      return "Read timed out.";
    case K::kConnectTimedOut:
      return "Connect timed out.";
    case K::kMaxLineLength:
      return "Max line length exceeded.";
    case K::kHostRequired:
    case K::kPortRequired:
    case K::kSocket:
      break;
  }
  return "";
}

const char* SocketErrorText(int code) {
  switch (code) {
    case platform::kSocketAborted:
      return "Software caused connection abort.";
    case platform::kSocketReset:
      return "Connection reset by peer.";
    case platform::kSocketShutDown:
      return "Cannot send or receive after socket is closed.";
    case platform::kSocketTimedOut:
      return "Connection timed out.";
    case platform::kSocketRefused:
      return "Connection refused.";
    case platform::kSocketHostNotFound:
      return "Host not found.";
    default:
      return "";
  }
}

// Failures after which the stream is still usable; every other one ends the connection.
bool IsTransient(int code) {
  return code == platform::kSocketNoBuffers || code == platform::kSocketInterrupted ||
         code == platform::kSocketWouldBlock;
}

// The peer or the network ended the stream: noticed quietly by Connected.
bool EndsStreamQuietly(int code) {
  return code == platform::kSocketAborted || code == platform::kSocketShutDown ||
         code == platform::kSocketReset;
}

[[noreturn]] void Fail(ConnectionError::Kind kind) { throw ConnectionError(kind); }

}  // namespace

ConnectionError::ConnectionError(Kind kind) : kind_(kind), message_(FixedMessage(kind)) {}

SocketError::SocketError(int code)
    : ConnectionError(Kind::kSocket, MessageFor(code)), code_(code) {}

std::string SocketError::MessageFor(int code) {
  char head[40];
  std::snprintf(head, sizeof head, "Socket Error # %d\r\n", code);
  return std::string(head) + SocketErrorText(code);
}

using platform::ConnectOutcome;
using Kind = ConnectionError::Kind;

namespace {
// US-ASCII on the wire: a character above 7F goes out as '?'.
void AppendLine(std::string& bytes, std::u16string_view text) {
  const size_t at = bytes.size();
  bytes.resize(at + text.size() + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    bytes[at + i] = text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
  }
  bytes[at + text.size()] = '\r';
  bytes[at + text.size() + 1] = '\n';
}
}  // namespace

ManagerConnection::ManagerConnection() = default;

ManagerConnection::~ManagerConnection() {
  if (state_ == State::kOpen) EndStream();
  socket_.Close();
}

void ManagerConnection::Connect() {
  if (Connected()) Fail(Kind::kAlreadyConnected);
  if (host_.empty()) Fail(Kind::kHostRequired);
  if (port_ == 0) Fail(Kind::kPortRequired);

  input_.Clear();
  socket_.Close();
  state_ = State::kOpen;
  try {
    if (int e = socket_.Create()) throw SocketError(e);
    socket_.SetReceiveBuffer(kReceiveBufferBytes);  // a smaller buffer still works
    uint32_t address = 0;
    const std::string host = ToUtf8(host_);
    const int e = lookup_ ? lookup_->Resolve(host, lookup_wait_ms_, address)
                          : platform::ResolveIpv4(host, address);
    if (e == platform::kLookupStillRunning) Fail(Kind::kConnectTimedOut);
    if (e != 0) throw SocketError(e);
    int error = 0;
    switch (socket_.Connect(address, port_, connect_timeout_ms_, error)) {
      case ConnectOutcome::kConnected:
        socket_.WatchArrivals();  // lets Poll skip the socket while nothing has come
        return;
      case ConnectOutcome::kTimedOut:
        Fail(Kind::kConnectTimedOut);
      case ConnectOutcome::kFailed:
        throw SocketError(error);
    }
  } catch (...) {
    ResetToNeverOpened();
    throw;
  }
}

bool ManagerConnection::Connected() {
  if (state_ == State::kNeverOpened) return false;
  if (state_ == State::kOpen) {
    int error = 0;
    if (TakeIn(error) == Intake::kClosedByError && !EndsStreamQuietly(error)) {
      throw SocketError(error);
    }
  }
  if (state_ == State::kOpen) return true;
  // Closed: worth keeping only while a whole line can still be read from it.
  return input_.HasCompleteLine();
}

void ManagerConnection::WriteLn(std::u16string_view text) { WriteLines({text}); }

void ManagerConnection::WriteLines(std::initializer_list<std::u16string_view> lines) {
  if (state_ == State::kNeverOpened) Fail(Kind::kNotConnected);
  std::string bytes;
  for (std::u16string_view line : lines) AppendLine(bytes, line);
  Send(bytes);
}

void ManagerConnection::Send(const std::string& bytes) {
  if (state_ == State::kClosed) Fail(Kind::kClosedGracefully);
  size_t sent = 0;
  bool accepted_nothing = false;
  const int e = socket_.SendAll(bytes.data(), bytes.size(), sent, accepted_nothing);
  if (accepted_nothing) {
    EndStream();
    Fail(Kind::kClosedGracefully);
  }
  if (e == 0) return;
  if (EndsStreamQuietly(e)) EndStream();
  throw SocketError(e);
}

std::u16string ManagerConnection::ReadLn() {
  if (state_ == State::kNeverOpened) Fail(Kind::kNotConnected);
  std::u16string line;
  for (;;) {
    switch (input_.TakeLine(line)) {
      case LineBuffer::Take::kLine:
        return line;
      case LineBuffer::Take::kTooLong:
        Fail(Kind::kMaxLineLength);
      case LineBuffer::Take::kNone:
        break;
    }
    if (state_ == State::kClosed) Fail(Kind::kClosedGracefully);
    bool ready = false;
    if (int e = socket_.WaitReadable(read_timeout_ms_, ready)) throw SocketError(e);
    if (!ready) Fail(Kind::kReadTimedOut);
    int error = 0;
    switch (TakeIn(error)) {
      case Intake::kData:
      case Intake::kNothing:
        break;
      case Intake::kEndOfStream:
        if (input_.Empty()) Fail(Kind::kClosedGracefully);
        break;
      case Intake::kClosedByError:
        // Lines that arrived before the failure are handed out first.
        if (state_ == State::kOpen || input_.Empty()) throw SocketError(error);
        break;
    }
  }
}

bool ManagerConnection::LineReady() {
  if (state_ == State::kNeverOpened) return false;
  if (input_.Ready()) return true;
  if (state_ == State::kOpen) {
    int error = 0;
    if (TakeIn(error) == Intake::kClosedByError && !EndsStreamQuietly(error)) {
      throw SocketError(error);
    }
  }
  return input_.Ready();
}

ManagerConnection::Readiness ManagerConnection::Poll() {
  if (state_ == State::kOpen && !input_.Ready() && !socket_.MayHaveArrived()) {
    return Readiness::kWaiting;
  }
  if (LineReady()) return Readiness::kLine;
  return state_ == State::kOpen ? Readiness::kWaiting : Readiness::kGone;
}

ManagerConnection::Intake ManagerConnection::TakeIn(int& error_out) {
  error_out = 0;
  if (scratch_.empty()) scratch_.resize(kScratchBytes);
  size_t total = 0;
  while (total < kMaxIntakeBytes) {
    size_t got = 0;
    const int e = socket_.Receive(scratch_.data(), scratch_.size(), got);
    if (e == platform::kSocketWouldBlock) break;
    if (e != 0) {
      error_out = e;
      if (!IsTransient(e)) EndStream();
      return Intake::kClosedByError;
    }
    if (got == 0) {
      EndStream();
      return Intake::kEndOfStream;
    }
    input_.Append(scratch_.data(), got);
    total += got;
    if (got < scratch_.size()) break;  // the socket has been emptied
  }
  return total > 0 ? Intake::kData : Intake::kNothing;
}

void ManagerConnection::EndStream() {
  socket_.ShutdownSend();  // fails harmlessly on a reset stream
  state_ = State::kClosed;
}

void ManagerConnection::ResetToNeverOpened() {
  socket_.Close();
  input_.Clear();
  state_ = State::kNeverOpened;
}

}  // namespace dorvex
