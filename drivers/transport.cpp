#include "drivers/transport.h"

#include <algorithm>
#include <utility>

namespace dorvex {
namespace {

class PlainTransport final : public Transport {
 public:
  PlainTransport(platform::TcpSocket& socket, SessionCore& core, SessionClock clock)
      : socket_(socket), core_(core), clock_(clock) {}

  bool Begin() override { return true; }  // the login goes out with the turn's flush
  bool TakeIn(std::string_view bytes) override {
    core_.Received(bytes, clock_());
    return true;
  }
  void StreamEnded() override {}
  bool Flush() override {
    while (!core_.Output().empty()) {
      const std::string_view out = core_.Output();
      size_t sent = 0;
      const Error e = socket_.SendSome(out.data(), out.size(), sent);
      if (e == Error::kWouldBlock) return true;
      if (e != Error::kOk) return false;
      core_.Sent(sent, clock_());
      if (sent < out.size()) return true;  // the system is full for now
    }
    return true;
  }
  bool WantsWrite() const override { return !core_.Output().empty(); }
  Error SetUpFailure() const override { return Error::kOk; }

 private:
  platform::TcpSocket& socket_;
  SessionCore& core_;
  SessionClock clock_;
};

// The core's output reaches the socket only through the TLS session, once it is established;
// Sent is reported when the records of what was encrypted have all gone to the socket.
class TlsTransport final : public Transport {
 public:
  TlsTransport(platform::TcpSocket& socket, SessionCore& core, SessionClock clock,
               std::unique_ptr<platform::TlsClient> tls)
      : socket_(socket), core_(core), clock_(clock), tls_(std::move(tls)) {}

  bool Begin() override { return Flush(); }  // the ClientHello
  bool TakeIn(std::string_view bytes) override {
    tls_->Receive(bytes);
    if (!tls_->Plaintext().empty()) {
      core_.Received(tls_->Plaintext(), clock_());
      tls_->Plaintext().clear();
    }
    if (tls_->Failure() != Error::kOk) {
      if (!tls_->Established()) set_up_failure_ = tls_->Failure();
      Flush();  // the alert, if the socket takes it now; nothing of the core's
      return false;
    }
    if (tls_->PeerClosed()) return false;  // close_notify: the stream has ended
    return Flush();                        // the handshake's replies
  }
  void StreamEnded() override {
    // Before the handshake finished: a peer that refused us, or speaks no TLS.
    if (!tls_->Established()) set_up_failure_ = Error::kTlsHandshake;
  }
  // Sends what TLS has to send, then encrypts more of the core's output once all of it has gone.
  bool Flush() override {
    for (;;) {
      std::string& cipher = tls_->Ciphertext();
      if (cipher.empty()) {
        if (encrypted_ahead_ > 0) core_.Sent(std::exchange(encrypted_ahead_, 0), clock_());
        const std::string_view out = core_.Output();
        if (!tls_->Established() || tls_->Failure() != Error::kOk || out.empty()) return true;
        encrypted_ahead_ = std::min(out.size(), 4 * platform::TlsClient::kMaxRecordPlaintext);
        tls_->Send(out.substr(0, encrypted_ahead_));
        continue;
      }
      size_t sent = 0;
      const Error e = socket_.SendSome(cipher.data(), cipher.size(), sent);
      if (e == Error::kWouldBlock) return true;
      if (e != Error::kOk) return false;
      cipher.erase(0, sent);
      if (!cipher.empty()) return true;  // the system is full for now
    }
  }
  bool WantsWrite() const override {
    // Until the handshake is done the core's output cannot leave: only the handshake's can.
    return !tls_->Ciphertext().empty() ||
           (tls_->Established() && core_.Output().size() > encrypted_ahead_);
  }
  Error SetUpFailure() const override { return set_up_failure_; }

 private:
  platform::TcpSocket& socket_;
  SessionCore& core_;
  SessionClock clock_;
  std::unique_ptr<platform::TlsClient> tls_;
  size_t encrypted_ahead_ = 0;
  Error set_up_failure_ = Error::kOk;
};

}  // namespace

std::unique_ptr<Transport> StartPlainTransport(platform::TcpSocket& socket, SessionCore& core,
                                               SessionClock clock, const platform::TlsPeer&,
                                               Error& failure) {
  failure = Error::kOk;
  return std::make_unique<PlainTransport>(socket, core, clock);
}

std::unique_ptr<Transport> StartTlsTransport(platform::TcpSocket& socket, SessionCore& core,
                                             SessionClock clock, const platform::TlsPeer& peer,
                                             Error& failure) {
  failure = Error::kOk;
  std::unique_ptr<platform::TlsClient> tls = platform::StartTlsClient(peer, failure);
  if (!tls) return nullptr;
  return std::make_unique<TlsTransport>(socket, core, clock, std::move(tls));
}

}  // namespace dorvex
