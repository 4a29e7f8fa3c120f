// One logged-in manager session to an Asterisk exchange: connecting and logging in, the
// keep-alive and the reconnects, Originate, and the watch step that turns the exchange's lines
// into incoming calls to announce. This is the component's whole protocol logic, written once:
// it knows nothing of window messages or threads. A driver makes it run (window-message timers
// on the host's thread on Windows, an I/O thread of its own on Linux) and tells the host.
//
// Rules it owns:
// - A watch step takes only what has already arrived, at most 1001 iterations.
// - Each call is announced once: a call's legs share one Linkedid, and the last few hundred
//   Linkedids that were announced are remembered.
// - A session found gone gets one reconnect attempt at once, and only one per drop: the attempt
//   that follows a drop must see the login accepted before a later drop earns another. Every
//   other reconnect is the keep-alive's, every 10 s.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/lookup.h"
#include "telephony/DialReader.h"
#include "telephony/ManagerConnection.h"

namespace dorvex {

// What the component was initialised with.
struct SessionSettings {
  std::u16string host;
  int32_t port = 0;  // the connection keeps the low 16 bits
  std::u16string login;
  std::u16string secret;
  std::u16string extension;  // a pattern searched in the dialled peer's name
};

// Manager header values must stay on their own line and within the exchange's line limit.
constexpr size_t kMaxHeaderLine = 1020;
bool IsSafeHeaderLine(std::u16string_view line);

class ManagerSession {
 public:
  static constexpr int32_t kConnectTimeoutMs = 100;
  static constexpr int32_t kReadTimeoutMs = 10;
  static constexpr int kLoginReadAttempts = 100;
  // How long the caller waits for a host-name lookup: at initialisation about as long as the
  // login reply may take anyway; at a reconnect no longer than the connect itself may.
  static constexpr int32_t kLogInLookupWaitMs = 1000;
  static constexpr int32_t kRedialLookupWaitMs = kConnectTimeoutMs;
  static constexpr int kWatchIterations = 1001;
  static constexpr size_t kRememberedCalls = 256;

  // `lookup` resolves the host name; it belongs to the component and outlives the session, so
  // that a lookup still running from an earlier session is waited for, not started twice.
  ManagerSession(SessionSettings settings, platform::NameLookup& lookup);
  ~ManagerSession();
  ManagerSession(const ManagerSession&) = delete;
  ManagerSession& operator=(const ManagerSession&) = delete;

  const SessionSettings& Settings() const { return settings_; }

  // Connects, logs in, and reads up to 100 lines (each within 10 ms) for "Authentication
  // accepted". False, with no connection kept, when the login or secret would not stay on its
  // header line, or the exchange is unreachable, refuses or stays silent.
  bool LogIn();

  struct WatchResult {
    std::vector<std::u16string> callers;  // incoming calls to announce, in order
    bool reconnect_now = false;           // the session was just found gone: try once at once
    bool more_waiting = false;            // lines are still buffered: watch again without waiting
  };
  // Takes only the lines that have already arrived. Never throws: a failure ends the step with
  // what it found so far, and the next step goes on with the lines that follow.
  WatchResult Watch();

  // Every 10 s: reconnects when the session is down, then logs in again. Never waits for the
  // reply and never throws.
  void KeepAlive();
  // The one attempt after a drop: connects, logs in and waits for the acceptance. Never throws.
  void ReconnectAfterDrop();

  // The same reconnects in two halves, for a driver whose other thread may write meanwhile:
  // Dial does every network wait on a fresh connection that nothing else can see (it touches
  // only the settings and the name lookup), Adopt puts the result in place.
  struct Redial {
    std::unique_ptr<ManagerConnection> connection;  // null when the attempt failed
    bool accepted = false;                          // waited for only after a drop
    bool after_drop = false;
  };
  // True when there is no connection that can still deliver.
  bool NeedsRedial();
  // `give_up`, when given, is asked before each read of the wait for the acceptance; true
  // ends the attempt there, unaccepted.
  Redial Dial(bool after_drop, const std::function<bool()>& give_up = {});
  void Adopt(Redial redial);
  // Logs in again on the live connection (the keep-alive on a session that is up).
  void SendLogin();

  // Writes an Originate action from `peer` ("101" for a SIP peer, or a whole channel such as
  // "PJSIP/101") to `number` in `context`. Throws std::invalid_argument, naming the parameter,
  // for a value that would not stay on its header line, and the connection's error ("Not
  // Connected" without one) when it cannot write; nothing is written then.
  void Originate(std::u16string_view peer, std::u16string_view number, std::u16string_view context);
  // The header lines an Originate writes for these values; throws std::invalid_argument as
  // Originate does for a value that would not stay on its line.
  struct OriginateLines {
    std::u16string channel, context, exten, callerid;
  };
  static OriginateLines MakeOriginateLines(std::u16string_view peer, std::u16string_view number,
                                           std::u16string_view context);

  // True while the connection can still deliver lines (diagnostics and tests).
  bool Connected();
  // The socket a driver may wait on for arrivals, while the connection is open.
  const platform::TcpSocket* SocketWhileOpen() const;

 private:
  std::unique_ptr<ManagerConnection> NewConnection(int32_t lookup_wait_ms);
  void WriteLogin(ManagerConnection& connection) const;
  // A fresh connection, connected and logged in; null when that failed. Waits for the
  // acceptance when asked, and says in `accepted` whether it came.
  std::unique_ptr<ManagerConnection> ConnectAndLogIn(int32_t lookup_wait_ms, bool await_acceptance,
                                                     bool& accepted,
                                                     const std::function<bool()>& give_up);
  // Reads for the acceptance as initialisation does; false on silence, refusal or a close.
  static bool AwaitAcceptance(ManagerConnection& connection,
                              const std::function<bool()>& give_up = {});
  void NoticeDrop(WatchResult& result);
  // False for a call whose Linkedid was announced already; remembers a new one.
  bool FirstAnnouncement(const std::u16string& linkedid);

  SessionSettings settings_;
  platform::NameLookup& lookup_;
  std::unique_ptr<ManagerConnection> connection_;
  // Dial blocks may arrive split across watch steps; the unfinished one is kept here.
  DialReader reader_;
  std::deque<std::u16string> announced_;  // Linkedids, oldest first
  bool armed_ = false;                    // a drop of this session earns an immediate attempt
  bool drop_noticed_ = false;             // the current connection's end was seen by Watch
};

}  // namespace dorvex
