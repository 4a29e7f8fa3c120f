// The one error vocabulary below the component: what went wrong, as a code. Nothing below
// component/ speaks the host's words; component/ turns each code into the text the host sees.
// std::error_code works with it (`std::error_code e = Error::kNotConnected;`); message() is a
// short English text for logs and tests, never shown to a 1C user.
#pragma once
#include <string>
#include <system_error>

namespace dorvex {

enum class Error {
  kOk = 0,
  // The manager session.
  kNotConnected = 1,  // no session whose login the exchange has accepted
  kOutputFull,        // the exchange is not taking actions: earlier output still waits
  kBadPeer,           // an Originate parameter that would not stay on its header line
  kBadNumber,
  kBadContext,
  kBadCredentials,  // a login name or secret that would not stay on its header line
  // The extension pattern.
  kPatternEmpty = 20,
  kPatternInvalid,
  kPatternSearchFailed,
  // The network.
  kWouldBlock = 40,  // nothing to take, or no room, now
  kClosed,           // the peer ended the stream
  kReset,
  kRefused,
  kTimedOut,
  kUnreachable,
  kHostNotFound,
  kLookupPending,  // a name lookup still running
  kAddressInUse,
  kNetworkFailed,    // any other failure of a socket call
  kNoSocket,         // the call was given no open socket
  kInvalidArgument,  // the call was given something it cannot use
  // TLS.
  kTlsNoLibrary = 60,
  kTlsHandshake,
  kTlsUntrusted,
  kTlsNameMismatch,
  kTlsPinMismatch,
  kTlsBroken,
  kTlsBadFingerprint,
  // What the component runs on.
  kNoWindow = 80,
  kNoTimer,
  kNoThread,
  kNoWakeSignal,
};

const std::error_category& ErrorCategory() noexcept;
inline std::error_code make_error_code(Error e) noexcept {
  return {static_cast<int>(e), ErrorCategory()};
}

}  // namespace dorvex

template <>
struct std::is_error_code_enum<dorvex::Error> : std::true_type {};
