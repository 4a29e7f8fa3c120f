// One manager session's socket and its core: the socket work both drivers share. It moves bytes
// between the socket and the core and carries out the core's close and connect requests. Only
// LogIn waits (the initialisation's bounded wait for the login); everything else returns at once.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "drivers/transport.h"
#include "platform/lookup.h"
#include "platform/socket.h"
#include "platform/tls.h"
#include "telephony/ExchangeAddress.h"
#include "telephony/SessionCore.h"

namespace dorvex {

class SessionLink {
 public:
  // How long the caller waits for a host-name lookup: at initialisation about as long as the
  // login reply may take anyway; at a reconnect no longer than the connect itself may.
  static constexpr int kLogInLookupWaitMs = 1000;
  static constexpr int kReconnectLookupWaitMs = 100;
  // One reading takes in at most this much, so a fast sender cannot hold a turn for ever.
  static constexpr size_t kMaxIntakeBytes = 1024 * 1024;

  // `lookup` belongs to the component and outlives the link, so that a lookup still running
  // from an earlier session is waited for, not started twice. The settings' host is the one
  // connected to; `address` says whether the session runs over TLS, and how it is checked.
  // `utc` stamps the journal's records (null: they carry time 0).
  SessionLink(SessionSettings settings, const ExchangeAddress& address,
              platform::NameLookup& lookup, SessionClock clock, UtcClock utc = nullptr);
  ~SessionLink();
  SessionLink(const SessionLink&) = delete;
  SessionLink& operator=(const SessionLink&) = delete;

  // Connects, logs in and waits for the acceptance on the calling thread, within the connect's
  // and the login's bounds. False, with no connection kept, when it was not accepted.
  bool LogIn();
  // Why the last TLS session failed to be set up, an Error::kTls* code (kOk: it did not, or
  // there is no TLS).
  Error TlsFailureSeen() const { return tls_failure_; }

  // From here on nothing waits. A reconnect's name lookup waits at most this long (0 on a
  // thread that must never wait: a lookup still running fails that attempt).
  void SetReconnectLookupWait(int ms) { reconnect_lookup_wait_ms_ = ms; }
  // Called with each new socket before it connects, and with each socket before it closes
  // (a driver that has the system notify it of socket events registers them here).
  void OnNewSocket(std::function<void(const platform::TcpSocket&)> f) { on_new_ = std::move(f); }
  void OnClosingSocket(std::function<void(const platform::TcpSocket&)> f) {
    on_closing_ = std::move(f);
  }

  // What the drivers tell the link. Each works one turn (up to 1001 lines, the deadlines, the
  // core's requests, what the socket takes) and is true when another turn is due at once.
  // The socket has something to tell: finishes a connect, takes in what arrived.
  bool Readable();
  // The socket has room (or has finished a connect).
  bool Writable();
  // The deadline has come, or something was queued to send.
  bool DeadlineReached();
  // Sends what the socket takes now, without a turn (after an Originate on the client's thread).
  void Flush();
  Millis NextDeadline() const { return core_.NextDeadline(); }
  // The socket while it is open, for a driver that waits on it.
  const platform::TcpSocket* SocketWhileOpen() const;
  bool WantsWrite() const;
  Millis Now() const { return clock_(); }

  // The core's answers, handed on: see SessionCore.
  Error Originate(std::u16string_view peer, std::u16string_view number,
                  std::u16string_view context);
  Error Call(std::u16string_view peer, std::u16string_view number, std::u16string_view context,
             std::string& request_id);
  std::vector<std::u16string> TakeCalls() { return core_.TakeCalls(); }
  void SetTracking(bool on) { core_.SetTracking(on); }
  RecordQueue TakeRecords() { return core_.TakeRecords(); }
  void KeepOlderRecords(RecordQueue older) { core_.KeepOlderRecords(std::move(older)); }
  bool RecordsArrived() { return core_.RecordsArrived(); }
  size_t RecordsWaiting() const { return core_.RecordsWaiting(); }

 private:
  void StartConnect(int lookup_wait_ms, int connect_wait_ms);
  // Connects to the next of the host's addresses, waiting at most its share of the time left.
  // False when none is left.
  bool ConnectNext();
  void CheckConnect();
  // What a connect's outcome means for the socket and the core.
  void Settle(platform::ConnectOutcome outcome);
  void CloseSocket();
  void CarryOutRequests(int lookup_wait_ms, int connect_wait_ms);
  void Fail();  // the socket failed or ended: closed, and the core told
  void Service();
  bool Turn();
  friend struct LinkProbe;  // the tests' view of the core

  SessionCore core_;
  platform::NameLookup& lookup_;
  SessionClock clock_;
  platform::TcpSocket socket_;
  // The host's addresses, tried in turn until one connects; the connect's real-time bound.
  std::vector<platform::IpAddress> addresses_;
  size_t next_address_ = 0;
  std::chrono::steady_clock::time_point connect_end_;
  // A reconnect starts with the address that connected last, so that it does not wait again on
  // one that never answers; each attempt without a connect starts one address further on.
  platform::IpAddress last_connected_;
  bool has_connected_ = false;
  size_t attempts_since_connected_ = 0;
  bool connecting_ = false;
  bool intake_capped_ = false;  // Service stopped with bytes possibly left in the socket
  int reconnect_lookup_wait_ms_ = kReconnectLookupWaitMs;
  // Plain or TLS, chosen once; a transport is started for each connection.
  TransportStart start_transport_ = nullptr;
  platform::TlsPeer tls_peer_;
  std::unique_ptr<Transport> transport_;  // while connected
  Error tls_failure_ = Error::kOk;
  std::vector<char> scratch_;
  std::function<void(const platform::TcpSocket&)> on_new_, on_closing_;
};

}  // namespace dorvex
