// The exchange's end of TLS for test programs: tools/tls_front/tls_front.py, a native Linux
// process (also when the test is a Windows program under Wine) that puts TLS listeners in front
// of a plain fake::Exchange. It makes a test CA and three server certificates at every start and
// is steered over one connection on 127.0.0.1; it exits when that connection closes.
//
//   fake::Exchange exchange;
//   TlsFront front;
//   std::string error;
//   ASSERT_TRUE(front.Start(error)) << error;
//   uint16_t port = front.Route(exchange.Port(), TlsFront::Cert::kTrusted, TlsFront::Mode::kPass);
//   ... connect to "tls://localhost" on `port`, or pin front.Sha256(TlsFront::Cert::kSelfSigned)
//
// Certificates: kTrusted is issued by the test CA for localhost and 127.0.0.1 (trusted once
// TrustCa() has run); kSelfSigned has the same names but no issuer; kWrongName is issued by the
// CA for wrong.example. Modes: kPass relays as produced; kPieces sends the ciphertext 5 bytes at
// a time (1 ms apart after the handshake); kCut sends the route's first connection half of the
// first record after the login's reply (the exchange's FullyBooted aside), then resets it
// (later connections pass).
// The upstream connection is made only once a handshake has completed.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace dorvex::test {

class TlsFront {
 public:
  enum class Cert { kTrusted, kSelfSigned, kWrongName };
  enum class Mode { kPass, kPieces, kCut };

  TlsFront() = default;
  // Closes the control connection, so the front exits (natively it is also reaped), and takes
  // back what TrustCa() changed.
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // Starts the front and waits (at most ~20 s) for it to be ready. False with `error` set
  // otherwise.
  bool Start(std::string& error);

  // A new TLS listener on 127.0.0.1 in front of `upstream_port`: its port, 0 on failure.
  uint16_t Route(uint16_t upstream_port, Cert cert, Mode mode);
  // Handshakes completed and TCP connections accepted so far on a route: -1 on failure.
  int Handshakes(uint16_t route_port);
  int Connections(uint16_t route_port);

  // The SHA-256 of a certificate's DER encoding: 64 upper-case hex digits.
  const std::string& Sha256(Cert cert) const { return sha256_[static_cast<int>(cert)]; }
  const std::string& CaFile() const { return ca_file_; }  // a Linux path, PEM
  const std::vector<uint8_t>& CaDer() const { return ca_der_; }

  // Makes the test CA trusted by this process's TLS: natively SSL_CERT_FILE names CaFile();
  // on Windows the CA goes into CurrentUser\Root (silent under Wine; on Windows proper the
  // system asks the user). Call it before the first TLS connection. False on failure.
  bool TrustCa();

 private:
  bool Launch(uint16_t control_port, std::string& error);
  bool ReadLine(std::string& line, int timeout_ms);
  int Count(const char* what, uint16_t route_port);
  std::string Ask(const std::string& command);  // one reply line; empty on failure

  std::mutex mutex_;  // one command and its reply at a time
  platform::TcpSocket control_;
  std::string pending_;  // received after the last full line
  std::string sha256_[3];
  std::string ca_file_;
  std::vector<uint8_t> ca_der_;
  intptr_t child_ = -1;  // natively the pid, reaped by the destructor
  bool trusted_ = false;
  bool had_cert_file_ = false;
  std::string old_cert_file_;
};

}  // namespace dorvex::test
