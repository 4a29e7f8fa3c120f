#include "base/errors.h"

namespace dorvex {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "dorvex"; }
  std::string message(int code) const override {
    switch (static_cast<Error>(code)) {
      case Error::kOk:
        return "ok";
      case Error::kNotConnected:
        return "not connected";
      case Error::kOutputFull:
        return "the exchange is not taking actions";
      case Error::kBadPeer:
        return "bad peer";
      case Error::kBadNumber:
        return "bad number";
      case Error::kBadContext:
        return "bad context";
      case Error::kBadCredentials:
        return "bad login or secret";
      case Error::kPatternEmpty:
        return "empty pattern";
      case Error::kPatternInvalid:
        return "invalid pattern";
      case Error::kPatternSearchFailed:
        return "pattern search failed";
      case Error::kWouldBlock:
        return "would block";
      case Error::kClosed:
        return "closed by the peer";
      case Error::kReset:
        return "reset by the peer";
      case Error::kRefused:
        return "connection refused";
      case Error::kTimedOut:
        return "timed out";
      case Error::kUnreachable:
        return "unreachable";
      case Error::kHostNotFound:
        return "host not found";
      case Error::kLookupPending:
        return "name lookup still running";
      case Error::kAddressInUse:
        return "address in use";
      case Error::kNetworkFailed:
        return "network failure";
      case Error::kNoSocket:
        return "no open socket";
      case Error::kInvalidArgument:
        return "invalid argument";
      case Error::kTlsNoLibrary:
        return "no TLS library";
      case Error::kTlsHandshake:
        return "TLS handshake failed";
      case Error::kTlsUntrusted:
        return "certificate not trusted";
      case Error::kTlsNameMismatch:
        return "certificate name mismatch";
      case Error::kTlsPinMismatch:
        return "certificate pin mismatch";
      case Error::kTlsBroken:
        return "TLS record broken";
      case Error::kTlsBadFingerprint:
        return "fingerprint badly written";
      case Error::kNoWindow:
        return "no window";
      case Error::kNoTimer:
        return "no timer";
      case Error::kNoThread:
        return "no thread";
      case Error::kNoWakeSignal:
        return "no wake signal";
    }
    return "error " + std::to_string(code);
  }
};

}  // namespace

const std::error_category& ErrorCategory() noexcept {
  static const Category category;
  return category;
}

}  // namespace dorvex
