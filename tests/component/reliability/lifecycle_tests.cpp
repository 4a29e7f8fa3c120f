// The host's whole life of a component, many times over: create it, attach it, initialise it
// against the exchange, originate a call, destroy it. Nothing may stay behind: no descriptor or
// handle, no block of host memory, no timer.
//
// Cycles: DORVEX_LIFECYCLE_CYCLES, else 10 000 natively, 1 000 under Wine, 300 under valgrind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "component/component_harness.h"
#include "component/reliability/process_probe.h"
#include "support/environment.h"
#include "tools/fake_exchange/exchange.h"

using namespace dorvex::test;
using dorvex::fake::Exchange;
using dorvex::fake::kScripted;

TEST(Lifecycle, ManyCyclesLeaveNoHandleHostMemoryOrThreadBehind) {
  const int64_t cycles = EnvCount("DORVEX_LIFECYCLE_CYCLES", RunningUnderValgrind() ? 300
                                                             : RunningUnderWine()   ? 1000
                                                                                    : 10000);
  Exchange exchange{kScripted};
  FakeMemoryManager memory;  // one host for every cycle, as in a real session
  FakeConnection connection;
  const std::u16string port = PortText(exchange.Port());

  // One cycle, as the host runs it; false at the first step that did not do what it should.
  auto cycle = [&]() -> bool {
    exchange.Send(kGreeting).AwaitReceived("\r\n\r\n").Send(kAccepted);
    HostedComponent component(memory, connection);
    if (!component.Attached()) return false;
    const bool ok = component.Initialise(u"127.0.0.1", port, u"test", u"test", u"102").IsTrue() &&
                    component.Originate(u"101", u"2002", u"C").IsTrue();
    component.Destroy();
    // The next cycle's script must not start on this connection.
    return exchange.WaitUntilDisconnected() && ok;
  };

  // The first cycle sets up what lives as long as the process (socket layer, pattern cache).
  ASSERT_TRUE(cycle());
  const size_t handles = OpenHandleCount();
  ASSERT_GT(handles, 0u) << "no way to count " << OpenHandleKind() << " here";
  const size_t blocks = memory.LiveBlocks();
  const size_t threads = ThreadCount();

  int64_t failed = 0, first_failure = -1;
  std::vector<double> took_ms;
  took_ms.reserve(static_cast<size_t>(cycles));
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < cycles; ++i) {
    const auto t = std::chrono::steady_clock::now();
    if (!cycle()) {
      if (failed++ == 0) first_failure = i;
    }
    took_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  EXPECT_EQ(failed, 0) << "first failed cycle: " << first_failure;
  // Wine's own descriptors (each thread's pipes to its server) come and go; a leak of one per
  // cycle would still show a thousandfold.
  const size_t slack = RunningUnderWine() ? 16 : 0;
  EXPECT_LE(OpenHandleCount(), handles + slack);
  EXPECT_EQ(memory.LiveBlocks(), blocks);
  EXPECT_EQ(memory.unknownFrees, 0);
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_TRUE(connection.Errors().empty());
  EXPECT_EQ(connection.strayCalls, 0);
  EXPECT_EQ(exchange.Accepted(), cycles + 1);
  std::sort(took_ms.begin(), took_ms.end());
  std::printf(
      "lifecycle: %lld cycles in %.2f s, %.0f cycles/s (a cycle: p50 %.2f ms, p99 %.2f ms); "
      "%s %zu before and %zu after; threads %zu and %zu; host blocks live %zu, requested %zu\n",
      static_cast<long long>(cycles), seconds, cycles / seconds, took_ms[took_ms.size() / 2],
      took_ms[took_ms.size() * 99 / 100], OpenHandleKind(), handles, OpenHandleCount(), threads,
      ThreadCount(), memory.LiveBlocks(), memory.requests.size());
  RecordProperty("cycles_per_second", std::to_string(cycles / seconds));
}
