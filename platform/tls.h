// A TLS client session over bytes the caller carries. It never touches a socket and never
// waits: the caller hands it what the socket received and sends what it has to send, so the
// same non-blocking loop drives a plain and a secured connection.
//
//   TlsFailure why;
//   auto tls = StartTlsClient(peer, why);    // the ClientHello is in Ciphertext() already
//   ... socket bytes arrive:                 tls->Receive(bytes)
//   ... send tls->Ciphertext(), erase what the socket took
//   ... once tls->Established():             tls->Send(plain); read tls->Plaintext()
//   ... tls->Failure() != kNone or tls->PeerClosed(): the connection is over
//
// The peer's certificate is checked as part of the handshake: against the pinned SHA-256 of its
// DER encoding when there is one, else against the system's trust store and the host's name.
// Windows: SChannel through SSPI. Linux: the system's OpenSSL, loaded when first needed.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace dorvex::platform {

enum class TlsFailure {
  kNone,
  kNoLibrary,     // this system has no TLS library we can use
  kHandshake,     // the handshake failed: the peer speaks no TLS, or no version both accept
  kUntrusted,     // the certificate does not chain to a trusted root (or has expired)
  kNameMismatch,  // the certificate is not issued for the host
  kPinMismatch,   // the certificate's SHA-256 is not the pinned one
  kBroken,        // after the handshake: a record that does not decrypt, or an alert
};

struct TlsPeer {
  std::string host;  // the name or dotted IPv4 address the socket connected to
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
  virtual void Receive(std::string_view cipher) = 0;
  // Encrypts `plain` into Ciphertext(). Only once Established(); ignored otherwise.
  virtual void Send(std::string_view plain) = 0;

  // Bytes to send on the socket; the caller erases what it sent.
  std::string& Ciphertext() { return cipher_out_; }
  // Application data received; the caller erases what it took.
  std::string& Plaintext() { return plain_in_; }
  // The handshake has finished and the certificate passed its check.
  bool Established() const { return established_; }
  // The peer sent close_notify: the stream has ended, as a TCP close ends a plain one.
  bool PeerClosed() const { return peer_closed_; }
  TlsFailure Failure() const { return failure_; }

 protected:
  TlsClient() = default;
  std::string cipher_out_;
  std::string plain_in_;
  bool established_ = false;
  bool peer_closed_ = false;
  TlsFailure failure_ = TlsFailure::kNone;
};

// Starts a client session for `peer`: on return Ciphertext() holds the first handshake bytes.
// Null, with `failure` set, when no session can be started (kNoLibrary: no TLS library here).
std::unique_ptr<TlsClient> StartTlsClient(const TlsPeer& peer, TlsFailure& failure);

}  // namespace dorvex::platform
