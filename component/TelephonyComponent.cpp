#include "component/TelephonyComponent.h"

#include <stdexcept>

#include "base/text.h"
#include "platform/clock.h"
#include "platform/tls.h"
#include "telephony/ConnectionError.h"
#include "telephony/ExchangeAddress.h"

namespace dorvex {
namespace {

ComponentSeams& Seams() {
  static ComponentSeams seams;  // freed at unload with the library
  return seams;
}

// The host's event queue: on Windows events are raised on the client's thread between its own
// work, and each empties the queue and keeps it two deep, as the original component did; on
// Linux they come from the component's thread, where the platform allows only ExternalEvent,
// so the depth is set once, deep enough that a burst while the client is busy loses none.
#if defined(_WIN32)
constexpr bool kEventEmptiesQueue = true;
#else
constexpr bool kEventEmptiesQueue = false;
constexpr long kEventQueueDepth = 1000;
#endif

CallHandler RaiseEvents(HostConnection* host) {
  return [host](const std::u16string& caller) {
    if (!host) return;
    if (kEventEmptiesQueue) {
      V8CleanEventBuffer(host);
      V8SetEventBufferDepth(host, 2);
    }
    V8ExternalEvent(host, u"Asterisk", u"New", caller.c_str());
  };
}

std::u16string Param(V8Variant* params, int32_t count, int32_t index) {
  // The host's array always holds the registered count; a shorter one is never read past its end.
  if (!params || index >= count) return std::u16string();
  return V8GetWString(&params[index]);
}

// A decimal integer with an optional sign, as the port is given in text; anything else fails.
int32_t PortFromText(const std::u16string& text) {
  const auto invalid = [&] {
    std::string message = "'";
    message += ToUtf8(text);
    message += "' is not a valid integer value";
    return std::invalid_argument(message);
  };
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  if (i == text.size()) throw invalid();
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9' || value > INT64_C(0x80000000)) throw invalid();
    value = value * 10 + (text[i] - u'0');
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) throw invalid();
  return static_cast<int32_t>(value);
}

// Why a TLS session could not be set up (or its pin not read), as the host's record says it.
const char16_t* TlsFailureText(Error failure) {
  switch (failure) {
    case Error::kTlsNoLibrary:
      return u"TLS: no TLS library on this system (libssl 3 or 1.1 is needed)";
    case Error::kTlsUntrusted:
      return u"TLS: the exchange's certificate is not trusted";
    case Error::kTlsNameMismatch:
      return u"TLS: the exchange's certificate does not match the host name";
    case Error::kTlsPinMismatch:
      return u"TLS: the exchange's certificate does not match the sha256 fingerprint";
    case Error::kTlsBadFingerprint:
      return u"TLS: the sha256 fingerprint is badly written (64 hex digits, colons between bytes "
             u"allowed)";
    case Error::kOk:
      return nullptr;
    default:
      return u"TLS: the handshake with the exchange failed";
  }
}

void ReportTlsProblem(HostConnection* host, const char16_t* text) {
  if (host && text) V8AddError(host, ADDIN_E_IMPORTANT, kV8ErrorSource, text, V8_E_FAIL);
}

bool InitialiseRoutine(UserObject* self, V8Variant* result, V8Variant* params, int32_t count,
                       HostConnection*&) {
  return static_cast<TelephonyComponent*>(self)->Initialise(result, params, count);
}

bool OriginateRoutine(UserObject* self, V8Variant* result, V8Variant* params, int32_t count,
                      HostConnection*&) {
  return static_cast<TelephonyComponent*>(self)->Originate(result, params, count);
}

}  // namespace

TelephonyComponent::TelephonyComponent() : lookup_(Seams().resolve) {}

TelephonyComponent::~TelephonyComponent() { Stop(); }

void TelephonyComponent::Stop() { driver_.reset(); }

void TelephonyComponent::Done() { Stop(); }

bool TelephonyComponent::Initialise(V8Variant* result, V8Variant* params, int32_t count) {
  Stop();
  V8SetBool(result, false);
  SessionSettings settings;
  ExchangeAddress address;
  if (!ParseExchangeAddress(Param(params, count, 0), address)) {
    ReportTlsProblem(hostConnection, TlsFailureText(Error::kTlsBadFingerprint));
    return true;  // false, and nothing opened
  }
  settings.host = address.host;
  settings.login = Param(params, count, 2);
  settings.secret = Param(params, count, 3);
  settings.extension = Param(params, count, 4);
  try {
    settings.port = PortFromText(Param(params, count, 1));
  } catch (const std::invalid_argument&) {
    return true;  // the value says false; nothing was opened
  }
  auto link = std::make_unique<SessionLink>(std::move(settings), address, lookup_, Seams().clock);
  if (!link->LogIn()) {
    ReportTlsProblem(hostConnection, TlsFailureText(link->TlsFailureSeen()));
    return true;
  }
#if !defined(_WIN32)
  if (hostConnection) V8SetEventBufferDepth(hostConnection, kEventQueueDepth);  // client's thread
#endif
  // A driver that cannot run would leave a true value with nothing watching: the value stays
  // false and the host gets the reason.
  driver_ = Seams().drivers(std::move(link), RaiseEvents(hostConnection));
  V8SetBool(result, true);
  return true;
}

bool TelephonyComponent::Originate(V8Variant* result, V8Variant* params, int32_t count) {
  const std::u16string peer = Param(params, count, 0);
  const std::u16string number = Param(params, count, 1);
  const std::u16string context = Param(params, count, 2);
  if (!driver_) {
    MakeOriginateLines(peer, number, context);  // a bad value is named first
    throw ConnectionError(ConnectionError::Kind::kNotConnected);
  }
  driver_->Originate(peer, number, context);
  V8SetBool(result, true);
  return true;
}

void RegisterTelephonyComponent(ComponentSeams seams) {
  if (!seams.drivers) seams.drivers = StartPlatformDriver;
  if (!seams.clock) seams.clock = &platform::MonotonicNow;
  Seams() = std::move(seams);
  ClassRecord* reg = ClassRegList->RegisterClass(&NewUserObject<TelephonyComponent>,
                                                 u"ExecExtention", u"TMyClass");
  reg->AddFunc(u"ExternalEvent", u"Инициализировать", &InitialiseRoutine, 5);
  reg->AddFunc(u"Originate", u"Оригинация", &OriginateRoutine, 3);
}

void UnregisterTelephonyComponent() {}

}  // namespace dorvex
