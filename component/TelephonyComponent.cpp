#include "component/TelephonyComponent.h"

#include <chrono>
#include <stdexcept>
#include <system_error>

#include "base/text.h"
#include "component/HostText.h"
#include "platform/clock.h"
#include "platform/tls.h"
#include "telephony/ExchangeAddress.h"

namespace dorvex {
namespace {

// The host's event queue is kept as the platform's driver needs (see EventQueuePolicy).
SessionHandlers RaiseEvents(addin::Host host, EventQueuePolicy queue) {
  SessionHandlers handlers;
  handlers.on_call = [host, queue](const std::u16string& caller) {
    if (!host) return;
    if (queue.call_empties_queue) {
      host.CleanEventBuffer();
      host.SetEventBufferDepth(2);
    }
    host.ExternalEvent(u"Asterisk", u"New", caller.c_str());
  };
  // The nudge never empties the queue: it follows an incoming call's event, which the pop-up
  // needs, and the records it points at wait in the component whatever happens to it.
  handlers.on_records = [host, queue](size_t waiting) {
    if (!host) return;
    if (queue.call_empties_queue) host.SetEventBufferDepth(2);
    const std::u16string count = WidenAscii(std::to_string(waiting));
    host.ExternalEvent(u"Asterisk", u"Call", count.c_str());
  };
  return handlers;
}

int64_t SystemUtcNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A Boolean parameter (a number reads as true when it is not 0); anything else is false.
bool BoolParam(addin::Params params, long index) {
  if (!params.data() || index >= params.count()) return false;
  const addin::Variant& v = params.data()[index];
  switch (v.vt & addin::kTypeMask) {
    case addin::kTypeBool:
      return v.bVal != 0;
    case addin::kTypeI4:
      return v.lVal != 0;
    default:
      return false;
  }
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

// Shown by the host without failing the call: the method's false still reaches the script.
// `error` is kOk (nothing to show) or one of the Error::kTls* codes.
void ReportTlsProblem(addin::Host host, Error error, HostLanguage language) {
  if (error == Error::kOk) return;
  const std::u16string text = HostText(error, language);
  host.AddError(addin::kCodeImportant, text.c_str());
}

}  // namespace

TelephonyComponent::TelephonyComponent(ComponentSeams seams)
    : seams_(std::move(seams)), lookup_(seams_.resolve) {
  if (!seams_.drivers) seams_.drivers = StartPlatformDriver;
  if (!seams_.clock) seams_.clock = &platform::MonotonicNow;
  if (!seams_.utc_clock) seams_.utc_clock = &SystemUtcNow;
}

TelephonyComponent::~TelephonyComponent() { Stop(); }

void TelephonyComponent::Stop() {
  if (!driver_) return;
  // Records the session made stay until they are taken: all of them, its last turn's too.
  driver_->Stop();
  kept_records_.Append(driver_->TakeRecords());
  driver_.reset();
}

HostLanguage TelephonyComponent::Language() const { return LanguageOfLocale(locale()); }

bool TelephonyComponent::ReportError(Error error) {
  const std::u16string text = HostText(error, Language());
  host().AddError(addin::kCodeFailed, text.c_str());
  return false;
}

void TelephonyComponent::Done() { Stop(); }

bool TelephonyComponent::Initialise(addin::Variant* result, addin::Params params) {
  Stop();
  SetBool(result, false);
  SessionSettings settings;
  ExchangeAddress address;
  if (!ParseExchangeAddress(params.Text(0), address)) {
    ReportTlsProblem(host(), Error::kTlsBadFingerprint, Language());
    return true;  // false, and nothing opened
  }
  settings.host = address.host;
  settings.login = params.Text(2);
  settings.secret = params.Text(3);
  settings.extension = params.Text(4);
  try {
    settings.port = PortFromText(params.Text(1));
  } catch (const std::invalid_argument&) {
    return true;  // the value says false; nothing was opened
  }
  auto link = std::make_unique<SessionLink>(std::move(settings), address, lookup_, seams_.clock,
                                            seams_.utc_clock);
  link->SetTracking(tracking_);
  if (!link->LogIn()) {
    ReportTlsProblem(host(), link->TlsFailureSeen(), Language());
    return true;
  }
  const EventQueuePolicy queue = PlatformEventQueue();
  if (queue.depth_at_start > 0)
    host().SetEventBufferDepth(queue.depth_at_start);  // client's thread
  // A driver that cannot run would leave a true value with nothing watching: the value stays
  // false and the host gets the reason.
  try {
    driver_ = seams_.drivers(std::move(link), RaiseEvents(host(), queue));
  } catch (const std::system_error& e) {
    if (e.code().category() != ErrorCategory()) throw;
    return ReportError(static_cast<Error>(e.code().value()));
  }
  if (!kept_records_.Empty()) driver_->KeepOlderRecords(kept_records_.Take());
  SetBool(result, true);
  return true;
}

bool TelephonyComponent::Originate(addin::Variant* result, addin::Params params) {
  const std::u16string peer = params.Text(0);
  const std::u16string number = params.Text(1);
  const std::u16string context = params.Text(2);
  Error e = Error::kNotConnected;
  if (!driver_) {
    OriginateLines lines;
    const Error bad = MakeOriginateLines(peer, number, context, lines);  // named first
    if (bad != Error::kOk) e = bad;
  } else {
    e = driver_->Originate(peer, number, context);
  }
  if (e != Error::kOk) return ReportError(e);
  SetBool(result, true);
  return true;
}

bool TelephonyComponent::Call(addin::Variant* result, addin::Params params) {
  const std::u16string peer = params.Text(0);
  const std::u16string number = params.Text(1);
  const std::u16string context = params.Text(2);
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
  SetString(result, WidenAscii(id));
  return true;
}

bool TelephonyComponent::TrackCalls(addin::Variant* result, addin::Params params) {
  tracking_ = BoolParam(params, 0);
  if (driver_) driver_->SetTracking(tracking_);
  SetBool(result, true);
  return true;
}

bool TelephonyComponent::TakeCallRecords(addin::Variant* result, addin::Params params) {
  (void)params;
  if (driver_) kept_records_.Append(driver_->TakeRecords());
  if (!SetString(result, FromUtf8(kept_records_.ToJsonArray()))) {
    // The host had no memory: they wait on, where the nudge counts them.
    if (driver_) driver_->KeepOlderRecords(kept_records_.Take());
    return false;
  }
  kept_records_.Clear();
  return true;
}

void RegisterTelephonyComponent() {
  addin::RegisterClass<TelephonyComponent>(u"TMyClass", u"ExecExtention");
}

void RegisterTelephonyComponent(addin::ComponentFactory make) {
  addin::RegisterClass(u"TMyClass", u"ExecExtention", make);
}

}  // namespace dorvex
