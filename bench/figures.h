// What the benchmark programs share: a component held as the host holds it (the shared
// HostedComponent of tests/support, whose connection notes when each event came, which thread
// raised it and that thread's CPU by then), the benchmarks' login, and helpers for the figures.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/hosted_component.h"

namespace benchmark {
class State;
}

namespace dorvex::bench {

using Clock = std::chrono::steady_clock;
using test::HostedComponent;

// The main of a benchmark program: the library's start-up (components on real time), the
// benchmarks, its shutdown.
int RunBenchmarks(int argc, char** argv);

// Method 0 with the benchmarks' login; true when the exchange accepted it.
bool LogIn(HostedComponent& component, const std::u16string& host, uint16_t port,
           const std::u16string& extension = u"102");
// LogIn against the exchange on loopback `port`, then a pause for the driver's first turns;
// false, with the benchmark skipped, when the login was refused.
bool LogInAndSettle(benchmark::State& state, HostedComponent& component, uint16_t port);
// Waits until `component` has raised `count` events or `limit` has passed (the I/O thread
// raises them; nothing is pumped here).
bool AwaitEvents(const HostedComponent& component, size_t count, std::chrono::milliseconds limit);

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
