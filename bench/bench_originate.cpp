// An incoming call while an Originate rings: the exchange rings the Originate's first leg for
// 2 s; 450 ms after the Originate a call to the watched extension comes in. The figure is the
// time from that call's injection to ExternalEvent (ms). An exchange that runs the Originate
// inside the session (no Async) sends that session nothing until the first leg has answered.
#include <benchmark/benchmark.h>

#include <vector>

#include "drivers/session_driver.h"
#include "hosted_component.h"
#include "tools/fake_exchange/exchange.h"

namespace {

using dorvex::bench::Ms;
using std::chrono::milliseconds;

void BM_EventWhileOriginateRings(benchmark::State& state, dorvex::DriverKind driver) {
  dorvex::UseDriverForTesting(driver);
  dorvex::fake::ExchangeOptions options;
  options.originate_ring = milliseconds(2000);
  options.dial_style = dorvex::fake::DialStyle::kNew;
  dorvex::fake::Exchange exchange({.protocol = options});
  std::vector<double> ms;
  for (auto _ : state) {
    dorvex::bench::HostedComponent component;
    if (!component.Initialise(u"127.0.0.1", exchange.Port()) ||
        !component.Originate(u"101", u"2002", u"from-internal")) {
      state.SkipWithError("login or Originate failed");
      return;
    }
    dorvex::bench::RunHostLoop(milliseconds(450));
    const auto injected = exchange.Ring("100200", "102").started;
    if (!component.AwaitEvents(1, milliseconds(5000))) {
      state.SkipWithError("the incoming call raised no event");
      return;
    }
    const auto took = component.EventAt(0).at - injected;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    ms.push_back(Ms(took));
  }
  dorvex::bench::ReportSpread(state, ms);
}
BENCHMARK_CAPTURE(BM_EventWhileOriginateRings, window_timers, dorvex::DriverKind::kWindowTimers)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EventWhileOriginateRings, io_thread, dorvex::DriverKind::kIoThread)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return dorvex::bench::RunBenchmarks(argc, argv); }
