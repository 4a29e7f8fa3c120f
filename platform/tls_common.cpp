/*
 * Holds the checks that sit between callers and the TLS engine. StartTlsClient classifies the
 * host, lets the engine build the session and turns each failed start into null plus an Error.
 * Receive and Send then reach the engine only while the session is live.
 */
#include "platform/tls_common.h"

#include <cstring>

namespace dorvex::platform {

CheckedHost IdentifyHost(const std::string& host) {
  CheckedHost checked;
  // A host that does not parse keeps the default kind, kName.
  if (ParseIpAddress(host, checked.address)) {
    checked.kind = checked.address.family == IpFamily::kV6 ? HostKind::kIpv6 : HostKind::kIpv4;
  }
  return checked;
}

bool AddressMatches(const CheckedHost& host, const uint8_t* bytes, size_t size) {
  // Sizes are compared first, so memcmp never runs on a 4-byte entry against a 16-byte IPv6
  // address.
  return !host.SendsServerName() && size == host.address.Size() &&
         std::memcmp(bytes, host.address.bytes.data(), size) == 0;
}

bool PinMatches(const TlsPeer& peer, const uint8_t* digest, size_t size) {
  return peer.pinned && size == peer.sha256.size() &&
         std::memcmp(digest, peer.sha256.data(), size) == 0;
}

Error NoCertificateFailure(const TlsPeer& peer) {
  return peer.pinned ? Error::kTlsPinMismatch : Error::kTlsUntrusted;
}

void TlsClient::Receive(std::string_view cipher) {
  if (failure_ != Error::kOk || peer_closed_ || cipher.empty()) return;
  TakeCipher(cipher);
}

void TlsClient::Send(std::string_view plain) {
  // Bytes given before the handshake ends are dropped, not queued.
  if (!established_ || failure_ != Error::kOk || peer_closed_) return;
  Encrypt(plain);
}

std::unique_ptr<TlsClient> StartTlsClient(const TlsPeer& peer, Error& failure) {
  failure = Error::kOk;
  if (!TlsEngineAvailable()) {
    failure = Error::kTlsNoLibrary;
    return nullptr;
  }
  // Without a pin the name is what is checked: an empty one would switch the check off.
  if (!peer.pinned && (peer.host.empty() || peer.host.find('\0') != std::string::npos)) {
    failure = Error::kTlsNameMismatch;
    return nullptr;
  }
  EngineStart outcome = EngineStart::kStarted;
  std::unique_ptr<TlsClient> client = StartEngineClient(peer, IdentifyHost(peer.host), outcome);
  // Tested before the null check below, which would report this null client as kTlsNoLibrary.
  if (outcome == EngineStart::kHostRefused) {
    failure = Error::kTlsNameMismatch;
    return nullptr;
  }
  if (outcome == EngineStart::kNoEngine || !client) {
    failure = Error::kTlsNoLibrary;
    return nullptr;
  }
  // The OpenSSL engine reports kStarted even when its first handshake step failed.
  if (client->Failure() != Error::kOk) {
    failure = client->Failure();
    return nullptr;
  }
  return client;
}

}  // namespace dorvex::platform
