// A telephony component held as the 1C host holds it: GetClassObject, the memory manager and
// the connection handed over, its methods called through the host's tables, DestroyObject.
// The connection notes, for each ExternalEvent, when it came, which thread raised it and how
// much CPU that thread had used by then. Figures helpers for the benchmarks beside it.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "addin/component.h"
#include "addin/fake_host.h"
#include "drivers/session_driver.h"

namespace benchmark {
class State;
}

namespace dorvex::bench {

using Clock = std::chrono::steady_clock;

// The library's start-up and shutdown, as loading and unloading it runs them. Components get
// the platform's driver through a factory that notes it for the HostedComponent whose
// initialisation made it.
void StartLibrary();
void StopLibrary();
// The main of a benchmark program: the library's start-up, the benchmarks, its shutdown.
int RunBenchmarks(int argc, char** argv);
// Calls method `method` of `record` with text parameters, as the host does; CallAsFunc's answer.
bool CallWithTexts(addin::ComponentInterfaces* record, long method,
                   std::vector<std::u16string> texts, addin::Variant* ret);
// ASCII text as the host's UTF-16.
std::u16string Text(const std::string& ascii);

class HostedComponent {
 public:
  struct Event {
    std::u16string data;
    Clock::time_point at;
    pid_t thread = 0;
    std::chrono::nanoseconds thread_cpu{0};  // the raising thread's CPU time so far
  };

  HostedComponent();   // created and given the host's memory manager and connection
  ~HostedComponent();  // DestroyObject
  HostedComponent(const HostedComponent&) = delete;
  HostedComponent& operator=(const HostedComponent&) = delete;

  // Method 0 with the five texts; its value.
  bool Initialise(const std::u16string& host, uint16_t port,
                  const std::u16string& extension = u"102");
  // Method 1; false when the call failed.
  bool Originate(const std::u16string& peer, const std::u16string& number,
                 const std::u16string& context);

  // Method 2: the call journal on or off; false when the call failed.
  bool TrackCalls(bool on);
  // Method 3: the waiting records' JSON (UTF-16 as the host gets it); its length in characters.
  size_t TakeCallRecords();

  // The running session's driver (the platform's own, for a dynamic_cast); null before a
  // successful initialisation and once the component has let it go.
  SessionDriver* Driver() { return driver_; }

  size_t Events() const;
  Event EventAt(size_t i) const;
  // Waits until there are `count` events or `limit` has passed.
  bool AwaitEvents(size_t count, std::chrono::milliseconds limit);
  // Initialise against the exchange on loopback `port`, then a pause for the driver's first
  // turns; false, with the benchmark skipped, when the login was refused.
  bool LogInAndSettle(benchmark::State& state, uint16_t port);

 private:
  struct Connection {
    const addin::TableEntry* table;  // the first word, as the host lays it out
    mutable std::mutex mutex;
    std::vector<Event> events;
  };
  static uint8_t DORVEX_HOST_CALL ExternalEvent(Connection* self, const char16_t* src,
                                                const char16_t* msg, const char16_t* data);
  static uint8_t DORVEX_HOST_CALL Answer(Connection* self);
  static void DORVEX_HOST_CALL Nothing(Connection* self);

  test::FakeMemoryManager memory_;
  Connection connection_;
  addin::ComponentInterfaces* record_ = nullptr;
  SessionDriver* driver_ = nullptr;  // set and cleared by the factory's wrapper
};

// The calling process's threads now.
std::vector<pid_t> Threads();
// The one thread in `after` that is not in `before`, or 0.
pid_t NewThread(const std::vector<pid_t>& before, const std::vector<pid_t>& after);
// A thread's voluntary context switches so far (/proc/self/task/<tid>/status).
long VoluntarySwitches(pid_t thread);

// p50, p95, p99 and max of `ms` as the counters "<prefix>p50_ms" and so on (nearest rank).
void ReportSpread(benchmark::State& state, std::vector<double> ms, const std::string& prefix = "");
// The same for short calls: `us` in microseconds, the counters "<prefix>p50_us" and so on.
void ReportSpreadUs(benchmark::State& state, std::vector<double> us,
                    const std::string& prefix = "");

double Ms(Clock::duration d);
double Us(Clock::duration d);

}  // namespace dorvex::bench
