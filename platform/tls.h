// A TLS client session over bytes the caller carries. It never touches a socket and never
// waits: the caller hands it what the socket received and sends what it has to send, so the
// same non-blocking loop drives a plain and a secured connection.
//
//   Error why;
//   auto tls = StartTlsClient(peer, why);    // the ClientHello is in Ciphertext() already
//   ... socket bytes arrive:                 tls->Receive(bytes)
//   ... send tls->Ciphertext(), erase what the socket took
//   ... once tls->Established():             tls->Send(plain); read tls->Plaintext()
//   ... tls->Failure() != Error::kOk or tls->PeerClosed(): the connection is over
//
// The peer's certificate is checked as part of the handshake: against the pinned SHA-256 of its
// DER encoding when there is one, else against the system's trust store and the host's name
// (or, for a literal address, the IP entries of its alternative names). Failures are the
// Error::kTls* codes. Windows: SChannel through SSPI. Linux: the system's OpenSSL, loaded when
// first needed. What both engines share is in tls_common.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace dorvex::platform {

struct TlsPeer {
  std::string host;  // the name or literal address (IPv4 or IPv6) the socket connected to
  bool pinned = false;
  std::array<uint8_t, 32> sha256{};  // of the certificate's DER encoding, when pinned
};

class TlsClient {
 public:
  // Records larger than this are never produced; Send may be given more.
  static constexpr size_t kMaxRecordPlaintext = 16 * 1024;

  virtual ~TlsClient() = default;
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Bytes from the socket, in any pieces: a record cut across calls waits for its rest. What
  // they complete goes to Plaintext() (application data) or Ciphertext() (handshake replies).
  // Ignored after a failure or the peer's close_notify.
  void Receive(std::string_view cipher);
  // Encrypts `plain` into Ciphertext(). Only once Established(); ignored after a failure or the
  // peer's close_notify.
  void Send(std::string_view plain);

  // Bytes to send on the socket; the caller erases what it sent.
  std::string& Ciphertext() { return cipher_out_; }
  // Application data received; the caller erases what it took.
  std::string& Plaintext() { return plain_in_; }
  // The handshake has finished and the certificate passed its check.
  bool Established() const { return established_; }
  // The peer sent close_notify: the stream has ended, as a TCP close ends a plain one.
  bool PeerClosed() const { return peer_closed_; }
  // kOk, or the Error::kTls* code of what ended the session.
  Error Failure() const { return failure_; }

 protected:
  TlsClient() = default;
  // The engine's halves of Receive and Send, called only while the session may go on.
  virtual void TakeCipher(std::string_view cipher) = 0;
  virtual void Encrypt(std::string_view plain) = 0;

  std::string cipher_out_;
  std::string plain_in_;
  bool established_ = false;
  bool peer_closed_ = false;
  Error failure_ = Error::kOk;
};

// Starts a client session for `peer`: on return Ciphertext() holds the first handshake bytes.
// Null, with `failure` set, when no session can be started (kTlsNoLibrary: no TLS library
// here; kTlsNameMismatch: a host that cannot be checked).
std::unique_ptr<TlsClient> StartTlsClient(const TlsPeer& peer, Error& failure);

}  // namespace dorvex::platform
