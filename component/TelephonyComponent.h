// The telephony component as the host sees it: class "TMyClass" of extension "ExecExtention",
// with method 0 "ExternalEvent" / "Инициализировать" (log in to an exchange and watch one
// extension) and method 1 "Originate" / "Оригинация" (have the exchange place a call). Incoming
// calls to the watched extension reach the host as the event "Asterisk" / "New" / caller.
// The call journal, off until method 2 "TrackCalls" / "ОтслеживатьЗвонки" switches it on: method
// 3 "TakeCallRecords" / "ПолучитьЗаписиЗвонков" hands its records over as a JSON array, method 4
// "Call" / "Позвонить" is Originate with an id the records carry, and each new record raises
// "Asterisk" / "Call" / the number of records waiting.
//
// The component only reads the host's parameters and hands them on: the protocol is
// SessionCore's, and a SessionDriver makes it run once the login has been accepted. This is the
// one place that knows the event's texts; it keeps the host's event queue as the platform's
// driver asks (EventQueuePolicy), since that driver decides which thread raises them.
#pragma once
#include <memory>
#include <string>

#include "addin/component.h"
#include "component/HostText.h"
#include "drivers/session_driver.h"
#include "platform/lookup.h"
#include "telephony/RecordQueue.h"

namespace dorvex {

// What a component runs on: the shipped library takes the defaults; a test program gives its
// own (a driver that notes itself, a clock it moves, a resolver it controls) to the components
// it registers a factory for.
struct ComponentSeams {
  DriverFactory drivers;                        // StartPlatformDriver when empty
  SessionClock clock = nullptr;                 // platform::MonotonicNow when null
  UtcClock utc_clock = nullptr;                 // the system's wall clock when null
  platform::ResolveFunction resolve = nullptr;  // the system's resolver when null
};

class TelephonyComponent : public addin::Component<TelephonyComponent> {
 public:
  explicit TelephonyComponent(ComponentSeams seams = {});
  ~TelephonyComponent() override;

  // Method 0: closes a running session, then connects and logs in; the value is true once the
  // exchange has accepted the login, and the session then runs until the next initialisation,
  // Done or destruction.
  bool Initialise(addin::Variant* result, addin::Params params);
  // Method 1: writes one Originate action; raises "Not Connected" without a session.
  bool Originate(addin::Variant* result, addin::Params params);
  // Method 2: tracking on or off (one Boolean); true. Before or after the initialisation.
  bool TrackCalls(addin::Variant* result, addin::Params params);
  // Method 3: the waiting records as a JSON array, oldest first; they are gone afterwards.
  bool TakeCallRecords(addin::Variant* result, addin::Params params);
  // Method 4: Originate's checks and action with an ActionID; the value is that id.
  bool Call(addin::Variant* result, addin::Params params);
  // The host is done with the component: the session stops before this returns.
  void Done() override;

  static constexpr Method kMethods[] = {
      {0, u"ExternalEvent", u"Инициализировать", 5, kFunction, &TelephonyComponent::Initialise},
      {1, u"Originate", u"Оригинация", 3, kFunction, &TelephonyComponent::Originate},
      {2, u"TrackCalls", u"ОтслеживатьЗвонки", 1, kFunction, &TelephonyComponent::TrackCalls},
      {3, u"TakeCallRecords", u"ПолучитьЗаписиЗвонков", 0, kFunction,
       &TelephonyComponent::TakeCallRecords},
      {4, u"Call", u"Позвонить", 3, kFunction, &TelephonyComponent::Call},
  };

 private:
  void Stop();
  bool ReportError(Error error);
  // The language of our own texts: the locale the host gave through SetLocale.
  HostLanguage Language() const;

  ComponentSeams seams_;
  // One per component, for every session it runs: never two host-name lookups at once.
  platform::NameLookup lookup_;
  std::unique_ptr<SessionDriver> driver_;  // after lookup_: stops before the lookup goes
  bool tracking_ = false;
  // Records of sessions stopped before they were taken, while none runs. The next session is
  // handed them, and a take the host had no memory for goes back to the running one: its nudge
  // then counts every record the host would take.
  RecordQueue kept_records_;
};

// Registers the class; runs at library start-up, after the registry exists.
void RegisterTelephonyComponent();
// The same class, its objects made by `make` (a test program's, on its own seams).
void RegisterTelephonyComponent(addin::ComponentFactory make);

}  // namespace dorvex
