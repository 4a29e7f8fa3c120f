// Originate as the client meets it, natively with the I/O-thread driver (the Windows driver is
// measured under Wine):
//   BM_EventWhileOriginateRings  the exchange rings the Originate's first leg for 2 s; 450 ms
//                    after the Originate a call to the watched extension comes in: from that
//                    call's injection to ExternalEvent (ms). An exchange that runs the Originate
//                    inside the session (no Async) sends that session nothing until the first
//                    leg has answered.
//   BM_OriginateCall/reading   the driver's Originate alone (queue the action, wake the thread),
//                    at random gaps of 0.1-1 ms so that each finds the thread asleep, while the
//                    exchange reads and answers; p50, p95, p99, max in us.
//   BM_OriginateCall/stalled   back-to-back Originates while the exchange reads nothing: the
//                    system's buffers fill, then the session's own output up to its 64 KiB
//                    bound, where Originate throws "not taking actions". The spread (us) of every
//                    call before the throw, of the last 500 (those queued in the session's
//                    output), the throwing call itself, and how many were taken.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "drivers/session_driver.h"
#include "figures.h"
#include "tools/fake_exchange/exchange.h"

namespace {

using dorvex::bench::Clock;
using dorvex::bench::Ms;
using dorvex::bench::Us;
using std::chrono::milliseconds;

void BM_EventWhileOriginateRings(benchmark::State& state) {
  dorvex::fake::ExchangeOptions options;
  options.originate_ring = milliseconds(2000);
  options.dial_style = dorvex::fake::DialStyle::kNew;
  dorvex::fake::Exchange exchange({.protocol = options});
  std::vector<double> ms;
  for (auto _ : state) {
    dorvex::bench::HostedComponent component;
    if (!dorvex::bench::LogIn(component, u"127.0.0.1", exchange.Port()) ||
        !component.Originate(u"101", u"2002", u"from-internal").called) {
      state.SkipWithError("login or Originate failed");
      return;
    }
    std::this_thread::sleep_for(milliseconds(450));
    const auto injected = exchange.Ring("100200", "102").started;
    if (!dorvex::bench::AwaitEvents(component, 1, milliseconds(5000))) {
      state.SkipWithError("the incoming call raised no event");
      return;
    }
    const auto took = component.EventAt(0).at - injected;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    ms.push_back(Ms(took));
  }
  dorvex::bench::ReportSpread(state, ms);
}
BENCHMARK(BM_EventWhileOriginateRings)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_OriginateCallReading(benchmark::State& state) {
  dorvex::fake::Exchange exchange;
  dorvex::bench::HostedComponent component;
  if (!dorvex::bench::LogInAndSettle(state, component, exchange.Port())) return;
  dorvex::SessionDriver* driver = component.Driver();
  if (!driver) {
    state.SkipWithError("no driver after the login");
    return;
  }
  std::mt19937 random(3);
  std::uniform_int_distribution<int> gap_us(100, 1000);
  std::vector<double> us;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(gap_us(random)));
    const auto start = Clock::now();
    if (const dorvex::Error e = driver->Originate(u"101", u"2002", u"from-internal");
        e != dorvex::Error::kOk) {
      state.SkipWithError(dorvex::make_error_code(e).message().c_str());
      return;
    }
    const auto took = Clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    us.push_back(Us(took));
  }
  dorvex::bench::ReportSpreadUs(state, us);
}
BENCHMARK(BM_OriginateCallReading)
    ->Name("BM_OriginateCall/reading")
    ->Iterations(5000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_OriginateCallStalled(benchmark::State& state) {
  constexpr size_t kTail = 500;  // fewer than the 64 KiB bound holds
  // Bounds the run should the system buffer without end.
  constexpr size_t kMostCalls = 2'000'000;
  std::vector<double> all, tail, throwing;
  double taken_total = 0;
  for (auto _ : state) {
    dorvex::fake::Exchange exchange;
    dorvex::bench::HostedComponent component;
    if (!dorvex::bench::LogInAndSettle(state, component, exchange.Port())) return;
    dorvex::SessionDriver* driver = component.Driver();
    if (!driver) {
      state.SkipWithError("no driver after the login");
      return;
    }
    exchange.Behave({.read = false});
    std::vector<double> us;
    const auto began = Clock::now();
    bool refused = false;
    while (!refused && us.size() < kMostCalls) {
      const auto start = Clock::now();
      const dorvex::Error e = driver->Originate(u"101", u"2002", u"from-internal");
      if (e == dorvex::Error::kOk) {
        us.push_back(Us(Clock::now() - start));
      } else {
        throwing.push_back(Us(Clock::now() - start));
        if (e != dorvex::Error::kOutputFull) {
          state.SkipWithError(dorvex::make_error_code(e).message().c_str());
          return;
        }
        refused = true;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    if (!refused) {
      state.SkipWithError("the output bound was never met");
      return;
    }
    taken_total += static_cast<double>(us.size());
    tail.insert(tail.end(), us.end() - static_cast<std::ptrdiff_t>(std::min(kTail, us.size())),
                us.end());
    all.insert(all.end(), us.begin(), us.end());
  }
  dorvex::bench::ReportSpreadUs(state, all);
  dorvex::bench::ReportSpreadUs(state, tail, "last500_");
  dorvex::bench::ReportSpreadUs(state, throwing, "throw_");
  state.counters["taken_per_stall"] = taken_total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OriginateCallStalled)
    ->Name("BM_OriginateCall/stalled")
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return dorvex::bench::RunBenchmarks(argc, argv); }
