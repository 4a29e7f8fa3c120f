// The telephony component as the host sees it: class "TMyClass" of extension "ExecExtention",
// with method 0 "ExternalEvent" / "Инициализировать" (log in to an exchange and watch one
// extension) and method 1 "Originate" / "Оригинация" (have the exchange place a call). Incoming
// calls to the watched extension reach the host as the event "Asterisk" / "New" / caller.
//
// The component only reads the host's parameters and hands them on: the protocol is
// SessionCore's, and a SessionDriver makes it run once the login has been accepted. This is the
// one place that knows the event's texts and the host's event-queue policy.
#pragma once
#include <memory>

#include "addin/component.h"
#include "drivers/session_driver.h"
#include "platform/lookup.h"

namespace dorvex {

// What a component runs on: the shipped library takes the defaults; a test program gives its
// own (a driver that notes itself, a clock it moves, a resolver it controls).
struct ComponentSeams {
  DriverFactory drivers;                        // StartPlatformDriver when empty
  SessionClock clock = nullptr;                 // platform::MonotonicNow when null
  platform::ResolveFunction resolve = nullptr;  // the system's resolver when null
};

class TelephonyComponent : public addin::Component<TelephonyComponent> {
 public:
  TelephonyComponent();
  ~TelephonyComponent() override;

  // Method 0: closes a running session, then connects and logs in; the value is true once the
  // exchange has accepted the login, and the session then runs until the next initialisation,
  // Done or destruction.
  bool Initialise(addin::Variant* result, addin::Params params);
  // Method 1: writes one Originate action; raises "Not Connected" without a session.
  bool Originate(addin::Variant* result, addin::Params params);
  // The host is done with the component: the session stops before this returns.
  void Done() override;

  static constexpr Method kMethods[] = {
      {0, u"ExternalEvent", u"Инициализировать", 5, kFunction, &TelephonyComponent::Initialise},
      {1, u"Originate", u"Оригинация", 3, kFunction, &TelephonyComponent::Originate},
  };

 private:
  void Stop();

  // One per component, for every session it runs: never two host-name lookups at once.
  platform::NameLookup lookup_;
  std::unique_ptr<SessionDriver> driver_;  // after lookup_: stops before the lookup goes
};

// Registers the class; runs at library start-up, after the registry exists. Components created
// afterwards run on `seams`.
void RegisterTelephonyComponent(ComponentSeams seams = {});

}  // namespace dorvex
