#include "component/HostText.h"

namespace dorvex {

std::u16string HostText(Error error) {
  switch (error) {
    case Error::kNotConnected:
      return u"Not Connected";
    case Error::kOutputFull:
      return u"Originate: the exchange is not taking actions (earlier requests are still waiting "
             u"to be sent)";
    case Error::kBadPeer:
      return u"Originate: the peer (parameter 1) must not contain CR or LF or be longer than the "
             u"exchange accepts";
    case Error::kBadNumber:
      return u"Originate: the number (parameter 2) must not contain CR or LF or be longer than the "
             u"exchange accepts";
    case Error::kBadContext:
      return u"Originate: the context (parameter 3) must not contain CR or LF or be longer than "
             u"the exchange accepts";
    case Error::kTlsNoLibrary:
      return u"TLS: no TLS library on this system (libssl 3 or 1.1 is needed)";
    case Error::kTlsUntrusted:
      return u"TLS: the exchange's certificate is not trusted";
    case Error::kTlsNameMismatch:
      return u"TLS: the exchange's certificate does not match the host name";
    case Error::kTlsPinMismatch:
      return u"TLS: the exchange's certificate does not match the sha256 fingerprint";
    case Error::kTlsHandshake:
    case Error::kTlsBroken:
      return u"TLS: the handshake with the exchange failed";
    case Error::kTlsBadFingerprint:
      return u"TLS: the sha256 fingerprint is badly written (64 hex digits, colons between bytes "
             u"allowed)";
    default:
      return std::u16string();
  }
}

}  // namespace dorvex
