// A session that the exchange ends while it goes on listening, natively with the I/O-thread
// driver (the Windows driver is measured under Wine):
//   BM_DropToLogin   from the exchange's close (orderly or a reset) to the arrival of the
//                    component's new login, over 20 drops at random phases; p50, p99, max in ms.
//                    tls: the same over TLS, the handshake included (through a front in this
//                    process, which the exchange's close makes close the component's line too).
//   BM_OriginateWhileLookupIsSlow  the driver reconnecting by host name while every lookup
//                    after the first takes 5 s: the client calls Originate every millisecond
//                    over 12 s after the drop. Its longest call (it waits for the lock that the
//                    thread holds through a reconnect's bounded lookup wait), the time spent in
//                    calls over 1 ms, and when the new login came.
//                    DORVEX_BENCH_SLOW_HOST names a host that the system resolver answers late
//                    (a local name server that answers the first query at once and the later
//                    ones after 5 s); without it a 5 s resolver function stands in.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "drivers/session_driver.h"
#include "figures.h"
#include "platform/lookup.h"
#include "support/test_seams.h"
#include "support/test_sockets.h"
#include "tls_front.h"
#include "tools/fake_exchange/exchange.h"

namespace {

using dorvex::bench::Clock;
using dorvex::bench::Ms;
using std::chrono::milliseconds;

void BM_DropToLogin(benchmark::State& state, bool reset, bool tls) {
  dorvex::fake::Exchange exchange;
  std::unique_ptr<dorvex::bench::TlsFront> front;
  if (tls) front = std::make_unique<dorvex::bench::TlsFront>(exchange.Port());
  dorvex::bench::HostedComponent component;
  if (!dorvex::bench::LogIn(component, front ? front->Host() : u"127.0.0.1",
                            front ? front->Port() : exchange.Port())) {
    state.SkipWithError("login failed");
    return;
  }
  std::mt19937 random(5);
  std::uniform_int_distribution<int> phase_us(0, 50000);
  std::vector<double> ms;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(phase_us(random)));
    const int logins = exchange.LoggedIn();
    const auto dropped = exchange.EndSessions(reset).handed;
    if (!exchange.WaitUntilLoggedIn(logins + 1, milliseconds(15000))) {
      state.SkipWithError("no new login within 15 s");
      return;
    }
    const auto took = exchange.LoginAt(logins) - dropped;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    ms.push_back(Ms(took));
  }
  dorvex::bench::ReportSpread(state, ms);
  state.counters["min_ms"] = *std::min_element(ms.begin(), ms.end());
}
BENCHMARK_CAPTURE(BM_DropToLogin, close, false, false)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DropToLogin, reset, true, false)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DropToLogin, tls, false, true)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

std::atomic<int> g_lookup_ms{0};

dorvex::Error SlowLookup(const std::string&, std::vector<dorvex::platform::IpAddress>& addresses) {
  std::this_thread::sleep_for(milliseconds(g_lookup_ms.load()));
  addresses = {dorvex::test::Loopback()};
  return dorvex::Error::kOk;
}

void BM_OriginateWhileLookupIsSlow(benchmark::State& state) {
  const char* slow_host = std::getenv("DORVEX_BENCH_SLOW_HOST");
  std::u16string host = u"exchange.bench";
  if (slow_host) {
    host.assign(slow_host, slow_host + std::char_traits<char>::length(slow_host));
  } else {
    g_lookup_ms = 0;
    dorvex::test::UseResolver(&SlowLookup);
  }
  dorvex::fake::Exchange exchange;
  for (auto _ : state) {
    dorvex::bench::HostedComponent component;
    dorvex::SessionDriver* driver = nullptr;
    if (!dorvex::bench::LogIn(component, host, exchange.Port()) || !(driver = component.Driver())) {
      state.SkipWithError("login by name failed");
      return;
    }
    g_lookup_ms = 5000;
    const auto dropped = exchange.EndSessions(false).handed;
    double longest = 0, blocked = 0;
    int calls = 0, refused = 0;
    while (Clock::now() - dropped < std::chrono::seconds(12)) {
      const auto start = Clock::now();
      if (driver->Originate(u"101", u"2002", u"from-internal") != dorvex::Error::kOk) {
        ++refused;  // "Not Connected" until the new login
      }
      const double call = Ms(Clock::now() - start);
      ++calls;
      longest = std::max(longest, call);
      if (call > 1) blocked += call;
      std::this_thread::sleep_for(milliseconds(1));
    }
    state.SetIterationTime(longest / 1000);
    state.counters["longest_call_ms"] = longest;
    state.counters["calls_over_1ms_ms"] = blocked;
    state.counters["calls"] = calls;
    state.counters["refused"] = refused;
    state.counters["relogin_s"] =
        exchange.LoggedIn() > 1 ? Ms(exchange.LoginAt(1) - dropped) / 1000 : -1;
  }
  dorvex::test::UseResolver(nullptr);
}
BENCHMARK(BM_OriginateWhileLookupIsSlow)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return dorvex::bench::RunBenchmarks(argc, argv); }
