#include "component/TelephonyComponent.h"

#include <chrono>
#include <stdexcept>

#include "base/text.h"
#include "component/HostText.h"
#include "platform/clock.h"
#include "platform/tls.h"
#include "telephony/ExchangeAddress.h"

namespace dorvex {
namespace {

ComponentSeams& Seams() {
  static ComponentSeams seams;  // freed at unload with the library
  return seams;
}

// The host's event queue is kept as the platform's driver needs (see EventQueuePolicy).
SessionHandlers RaiseEvents(HostConnection* host, EventQueuePolicy queue) {
  SessionHandlers handlers;
  handlers.on_call = [host, queue](const std::u16string& caller) {
    if (!host) return;
    if (queue.call_empties_queue) {
      V8CleanEventBuffer(host);
      V8SetEventBufferDepth(host, 2);
    }
    V8ExternalEvent(host, u"Asterisk", u"New", caller.c_str());
  };
  // The nudge never empties the queue: it follows an incoming call's event, which the pop-up
  // needs, and the records it points at wait in the component whatever happens to it.
  handlers.on_records = [host, queue](size_t waiting) {
    if (!host) return;
    if (queue.call_empties_queue) V8SetEventBufferDepth(host, 2);
    const std::u16string count = WidenAscii(std::to_string(waiting));
    V8ExternalEvent(host, u"Asterisk", u"Call", count.c_str());
  };
  return handlers;
}

int64_t SystemUtcNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A JSON array's objects without its brackets ("" for "[]").
std::string_view ArrayItems(std::string_view array) {
  return array.size() >= 2 ? array.substr(1, array.size() - 2) : std::string_view();
}

bool BoolParam(V8Variant* params, int32_t count, int32_t index) {
  if (!params || index >= count) return false;
  const V8Variant& v = params[index];
  switch (v.vt & VTYPE_TYPEMASK) {
    case VTYPE_BOOL:
      return v.bVal != 0;
    case VTYPE_I4:
      return v.lVal != 0;
    case VTYPE_R8:
      return v.dblVal != 0;
    default:
      return false;
  }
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

// `error`: kOk, or one of the Error::kTls* codes.
void ReportTlsProblem(HostConnection* host, Error error) {
  if (!host || error == Error::kOk) return;
  const std::u16string text = HostText(error);
  V8AddError(host, ADDIN_E_IMPORTANT, kV8ErrorSource, text.c_str(), V8_E_FAIL);
}

bool InitialiseRoutine(UserObject* self, V8Variant* result, V8Variant* params, int32_t count,
                       HostConnection*&) {
  return static_cast<TelephonyComponent*>(self)->Initialise(result, params, count);
}

bool OriginateRoutine(UserObject* self, V8Variant* result, V8Variant* params, int32_t count,
                      HostConnection*&) {
  return static_cast<TelephonyComponent*>(self)->Originate(result, params, count);
}

bool TrackCallsRoutine(UserObject* self, V8Variant* result, V8Variant* params, int32_t count,
                       HostConnection*&) {
  return static_cast<TelephonyComponent*>(self)->TrackCalls(result, params, count);
}

bool TakeCallRecordsRoutine(UserObject* self, V8Variant* result, V8Variant* params, int32_t count,
                            HostConnection*&) {
  return static_cast<TelephonyComponent*>(self)->TakeCallRecords(result, params, count);
}

bool CallRoutine(UserObject* self, V8Variant* result, V8Variant* params, int32_t count,
                 HostConnection*&) {
  return static_cast<TelephonyComponent*>(self)->Call(result, params, count);
}

}  // namespace

TelephonyComponent::TelephonyComponent() : lookup_(Seams().resolve) {}

TelephonyComponent::~TelephonyComponent() { Stop(); }

void TelephonyComponent::Stop() {
  if (!driver_) return;
  // Records the session made stay until they are taken.
  const std::string records = driver_->TakeRecords();
  driver_.reset();
  const std::string_view items = ArrayItems(records);
  if (!items.empty()) {
    if (!kept_records_.empty()) kept_records_ += ',';
    kept_records_ += items;
  }
}

bool TelephonyComponent::ReportError(Error error) {
  if (hostConnection) {
    const std::u16string text = HostText(error);
    V8AddError(hostConnection, ADDIN_E_FAIL, kV8ErrorSource, text.c_str(), V8_E_FAIL);
  }
  return false;
}

void TelephonyComponent::Done() { Stop(); }

bool TelephonyComponent::Initialise(V8Variant* result, V8Variant* params, int32_t count) {
  Stop();
  V8SetBool(result, false);
  SessionSettings settings;
  ExchangeAddress address;
  if (!ParseExchangeAddress(Param(params, count, 0), address)) {
    ReportTlsProblem(hostConnection, Error::kTlsBadFingerprint);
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
  auto link = std::make_unique<SessionLink>(std::move(settings), address, lookup_, Seams().clock,
                                            Seams().utc_clock);
  link->SetTracking(tracking_);
  if (!link->LogIn()) {
    ReportTlsProblem(hostConnection, link->TlsFailureSeen());
    return true;
  }
  const EventQueuePolicy queue = PlatformEventQueue();
  if (hostConnection && queue.depth_at_start > 0) {
    V8SetEventBufferDepth(hostConnection, queue.depth_at_start);
  }
  // A driver that cannot run would leave a true value with nothing watching: the value stays
  // false and the host gets the reason.
  driver_ = Seams().drivers(std::move(link), RaiseEvents(hostConnection, queue));
  V8SetBool(result, true);
  return true;
}

bool TelephonyComponent::Originate(V8Variant* result, V8Variant* params, int32_t count) {
  const std::u16string peer = Param(params, count, 0);
  const std::u16string number = Param(params, count, 1);
  const std::u16string context = Param(params, count, 2);
  Error e = Error::kNotConnected;
  if (!driver_) {
    OriginateLines lines;
    const Error bad = MakeOriginateLines(peer, number, context, lines);  // named first
    if (bad != Error::kOk) e = bad;
  } else {
    e = driver_->Originate(peer, number, context);
  }
  if (e != Error::kOk) return ReportError(e);
  V8SetBool(result, true);
  return true;
}

bool TelephonyComponent::Call(V8Variant* result, V8Variant* params, int32_t count) {
  const std::u16string peer = Param(params, count, 0);
  const std::u16string number = Param(params, count, 1);
  const std::u16string context = Param(params, count, 2);
  std::string id;
  Error e = Error::kNotConnected;
  if (!driver_) {
    OriginateLines lines;
    const Error bad = MakeOriginateLines(peer, number, context, lines);
    if (bad != Error::kOk) e = bad;
  } else {
    e = driver_->Call(peer, number, context, id);
  }
  if (e != Error::kOk) return ReportError(e);
  V8SetWString(result, WidenAscii(id));
  return true;
}

bool TelephonyComponent::TrackCalls(V8Variant* result, V8Variant* params, int32_t count) {
  tracking_ = BoolParam(params, count, 0);
  if (driver_) driver_->SetTracking(tracking_);
  V8SetBool(result, true);
  return true;
}

bool TelephonyComponent::TakeCallRecords(V8Variant* result, V8Variant* params, int32_t count) {
  (void)params;
  (void)count;
  std::string records = driver_ ? driver_->TakeRecords() : std::string("[]");
  if (!kept_records_.empty()) {
    const std::string_view newer = ArrayItems(records);
    std::string all = "[" + kept_records_;
    if (!newer.empty()) all += "," + std::string(newer);
    all += "]";
    records = std::move(all);
    kept_records_.clear();
  }
  if (!V8SetWString(result, FromUtf8(records))) {
    kept_records_ = std::string(ArrayItems(records));  // the host had no memory: they wait on
    return false;
  }
  return true;
}

void RegisterTelephonyComponent(ComponentSeams seams) {
  if (!seams.drivers) seams.drivers = StartPlatformDriver;
  if (!seams.clock) seams.clock = &platform::MonotonicNow;
  if (!seams.utc_clock) seams.utc_clock = &SystemUtcNow;
  Seams() = std::move(seams);
  ClassRecord* reg = ClassRegList->RegisterClass(&NewUserObject<TelephonyComponent>,
                                                 u"ExecExtention", u"TMyClass");
  reg->AddFunc(u"ExternalEvent", u"Инициализировать", &InitialiseRoutine, 5);
  reg->AddFunc(u"Originate", u"Оригинация", &OriginateRoutine, 3);
  reg->AddFunc(u"TrackCalls", u"ОтслеживатьЗвонки", &TrackCallsRoutine, 1);
  reg->AddFunc(u"TakeCallRecords", u"ПолучитьЗаписиЗвонков", &TakeCallRecordsRoutine, 0);
  reg->AddFunc(u"Call", u"Позвонить", &CallRoutine, 3);
}

void UnregisterTelephonyComponent() {}

}  // namespace dorvex
