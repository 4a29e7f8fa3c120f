// The exchange's host as the script gives it. "tls://HOST" asks for TLS to HOST, and
// "tls://HOST?sha256=FINGERPRINT" pins the exchange's certificate by the SHA-256 of its DER
// encoding (64 hex digits, either case, bare or with a colon between the bytes, as openssl
// prints it). Any other text is a plain host, taken as it is. An IPv6 address is written bare or
// in brackets, "::1" or "[::1]", and "tls://[::1]" takes the brackets (the port is given apart).
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace dorvex {

struct ExchangeAddress {
  std::u16string host;  // what is looked up and connected to
  bool tls = false;
  bool pinned = false;
  std::array<uint8_t, 32> sha256{};
};

// False when the text asks for TLS with a fingerprint that is badly written (or anything else
// after the host): nothing must be opened then.
bool ParseExchangeAddress(std::u16string_view text, ExchangeAddress& out);

}  // namespace dorvex
