// The TLS policy both engines follow, written once: what the host is (a name gets SNI and a
// name check, a literal address an IP check), the pin, the rule for a missing certificate, the
// guards around the session, and what a failed start is called. tls_posix.cpp and
// tls_win32.cpp hold only the engine calls.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/socket.h"
#include "platform/tls.h"

namespace dorvex::platform {

enum class HostKind { kName, kIpv4, kIpv6 };

struct CheckedHost {
  HostKind kind = HostKind::kName;
  IpAddress address;  // for a literal
  bool SendsServerName() const { return kind == HostKind::kName; }
};

CheckedHost IdentifyHost(const std::string& host);

// Whether an IP entry of the certificate's alternative names (4 or 16 bytes) is the host.
bool AddressMatches(const CheckedHost& host, const uint8_t* bytes, size_t size);
// Whether a certificate's SHA-256 is the pinned one.
bool PinMatches(const TlsPeer& peer, const uint8_t* digest, size_t size);
// A handshake that finished without a certificate from the peer.
Error NoCertificateFailure(const TlsPeer& peer);

// The engine's side of StartTlsClient.
enum class EngineStart { kStarted, kNoEngine, kHostRefused };
// False when this system has no TLS engine we can use (decided once per process).
bool TlsEngineAvailable();
// A session whose first handshake bytes are out, or null with why it did not start.
std::unique_ptr<TlsClient> StartEngineClient(const TlsPeer& peer, const CheckedHost& host,
                                             EngineStart& outcome);

}  // namespace dorvex::platform
