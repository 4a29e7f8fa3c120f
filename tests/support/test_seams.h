// What test programs (and the benchmarks) run the component on, in place of the shipped
// library's defaults: drivers that note themselves where the test can reach them, a clock that
// moves only when the test moves it, and a resolver the test can replace.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "component/TelephonyComponent.h"

namespace dorvex::test {

// The test clock: it stands still until AdvanceTestClock.
Millis TestNow();
void AdvanceTestClock(Millis by);

// The resolver behind TestResolve: the system's, or `fn` (null: the system's again).
void UseResolver(platform::ResolveFunction fn);
Error TestResolve(const std::string& host, std::vector<platform::IpAddress>& addresses_out);
// Lookups that reached TestResolve so far.
size_t LookupsStarted();

// While one lives on a thread, the driver that an initialisation on that thread starts is
// noted in `*slot`, and cleared from it when that driver goes.
class DriverNote {
 public:
  explicit DriverNote(SessionDriver** slot);
  ~DriverNote();
  DriverNote(const DriverNote&) = delete;
  DriverNote& operator=(const DriverNote&) = delete;

 private:
  SessionDriver** outer_;
};

// Drivers started later on this thread fail with `reason` (null: they start again), as on a
// system that refuses the thread or the window.
void FailDriversWith(const char* reason);
// The same with one of the codes a driver reports (kOk: they start again), as the Linux driver
// does for a refused thread or wake signal.
void FailDriversWith(Error code);

// What a test reads of the session a driver (as noted above) runs: whether it is logged in now,
// and the settings it was started with.
bool SessionLoggedIn(SessionDriver& driver);
SessionSettings SessionSettingsOf(SessionDriver& driver);
// Waits the I/O threads of drivers started on TestSeams have come out of so far (Linux; 0 on
// Windows, where the driver never waits).
uint64_t IoThreadWaits();

// Registers the telephony component's class, its objects made on `seams` (in place of the
// shipped library's RegisterTelephonyComponent).
void RegisterOnSeams(ComponentSeams seams);

// The platform's drivers, noted as above. On the test clock (natively) the I/O thread looks at
// the clock again every 2 ms of real time, since the test moves it by steps.
ComponentSeams TestSeams(bool on_test_clock);

}  // namespace dorvex::test
