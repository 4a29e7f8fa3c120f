// Wall time of the initialisation method (connect, log in, wait for "Authentication accepted")
// on the host's thread, against a loopback exchange that acknowledges late as a real one does
// and answers only once the whole action has arrived: a login written in several small pieces
// waits out the exchange's delayed acknowledgement. Each login is a fresh component; p50, p95,
// p99 and max over the logins, in ms. Natively the I/O-thread driver starts after the login;
// the Windows driver is measured under Wine. BM_InitialiseTls: the same over TLS, through a front
// in this process whose certificate the component pins (the handshake included).
#include <benchmark/benchmark.h>

#include <vector>

#include "figures.h"
#include "tls_front.h"
#include "tools/fake_exchange/exchange.h"

namespace {

using dorvex::bench::Clock;

void BM_Initialise(benchmark::State& state) {
  dorvex::fake::Exchange exchange;
  std::vector<double> ms;
  int refused = 0, stalled = 0;
  for (auto _ : state) {
    dorvex::bench::HostedComponent component;
    const auto start = Clock::now();
    const bool accepted = dorvex::bench::LogIn(component, u"127.0.0.1", exchange.Port());
    const auto took = Clock::now() - start;
    if (!accepted) ++refused;
    if (took > std::chrono::milliseconds(10)) ++stalled;  // a delayed acknowledgement met
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    ms.push_back(dorvex::bench::Ms(took));
  }
  state.counters["refused"] = refused;
  state.counters["over_10ms"] = stalled;
  dorvex::bench::ReportSpread(state, ms);
}
BENCHMARK(BM_Initialise)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_InitialiseTls(benchmark::State& state) {
  dorvex::fake::Exchange exchange;
  dorvex::bench::TlsFront front(exchange.Port());
  std::vector<double> ms;
  int refused = 0;
  for (auto _ : state) {
    dorvex::bench::HostedComponent component;
    const auto start = Clock::now();
    if (!dorvex::bench::LogIn(component, front.Host(), front.Port())) ++refused;
    const auto took = Clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    ms.push_back(dorvex::bench::Ms(took));
  }
  state.counters["refused"] = refused;
  dorvex::bench::ReportSpread(state, ms);
}
BENCHMARK(BM_InitialiseTls)->Iterations(500)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return dorvex::bench::RunBenchmarks(argc, argv); }
