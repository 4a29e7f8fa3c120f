// The dial watcher's cost on the host's thread and the delay it adds to an incoming call:
//   BM_QuietTick     one watch tick on a logged-in connection with nothing to read;
//   BM_DialToEvent   from the moment a loopback exchange has written a dial block to the host's
//                    ExternalEvent, with the 10 ms timer running on the stand-in clock moved in
//                    real time (p50 and p99 as counters, in ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "addin/fake_host.h"
#include "addin/v8napi.h"
#include "bench/hosted_component.h"
#include "drivers/session_driver.h"
#include "platform/timer.h"
#include "telephony/TelephonyComponent.h"
#include "tools/fake_exchange/exchange.h"

namespace {

using Clock = std::chrono::steady_clock;

// A component created and logged in as the host does it.
class LoggedIn {
 public:
  LoggedIn() {
    GetClassObject(u"TMyClass", &record_);
    HostView host(record_);
    host.SetMemManager(memory_.get());
    host.Init(connection_.get());
    V8Variant ret;
    ok_ = dorvex::bench::CallWithTexts(
              record_, 0,
              {u"127.0.0.1", dorvex::bench::Text(std::to_string(exchange_.Port())), u"test",
               u"test", u"102"},
              &ret) &&
          ret.vt == VTYPE_BOOL && ret.bVal == 1;
    // The rest of the login reply arrives and is read: the connection is quiet afterwards.
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      Tick();
    }
  }
  ~LoggedIn() { DestroyObject(&record_); }
  bool ok() const { return ok_; }
  // One 10 ms tick of the window-timer driver on the stand-in clock.
  static void Tick() {
    dorvex::platform::standin::Advance(std::chrono::milliseconds(10));
    dorvex::platform::standin::PumpTimers();
  }
  size_t Events() const { return connection_.Calls().size() / 3; }  // Clean, Depth, Event
  // Writes `bytes` from another thread after `delay`; the result tells when the system took them.
  std::future<dorvex::fake::Exchange::Sent> WriteAfter(std::string bytes,
                                                       std::chrono::microseconds delay) {
    return std::async(std::launch::async, [this, bytes = std::move(bytes), delay] {
      std::this_thread::sleep_for(delay);
      return exchange_.Write(bytes);
    });
  }

 private:
  // It answers the login only: the keep-alive's logins add nothing to read.
  dorvex::fake::Exchange exchange_{dorvex::fake::kStreaming};
  FakeMemoryManager memory_;
  FakeConnection connection_;
  HostComponent* record_ = nullptr;
  bool ok_ = false;
};

void BM_QuietTick(benchmark::State& state) {
  LoggedIn c;
  if (!c.ok()) {
    state.SkipWithError("login failed");
    return;
  }
  for (auto _ : state) LoggedIn::Tick();
  if (c.Events() != 0) state.SkipWithError("a quiet connection raised an event");
}
BENCHMARK(BM_QuietTick)->Unit(benchmark::kMicrosecond);

std::string DialBlock(int n) {
  const std::string caller = std::to_string(100000 + n);
  return "Event: DialBegin\r\nPrivilege: call,all\r\nChannel: SIP/" + caller +
         "-00000001\r\nCallerIDNum: " + caller + "\r\nDestChannel: SIP/102-00000002\r\n\r\n";
}

void BM_DialToEvent(benchmark::State& state) {
  LoggedIn c;
  if (!c.ok()) {
    state.SkipWithError("login failed");
    return;
  }
  std::mt19937 random(7);
  std::uniform_int_distribution<int> phase_us(0, 20000);  // any phase of the 10 ms tick
  std::vector<double> latencies_ms;
  auto clock_at = Clock::now();  // how far the stand-in clock has been moved, in real time
  int n = 0;
  for (auto _ : state) {
    const size_t before = c.Events();
    auto written = c.WriteAfter(DialBlock(n++), std::chrono::microseconds(phase_us(random)));
    Clock::time_point raised{};
    for (;;) {
      const auto now = Clock::now();
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - clock_at);
      if (ms.count() > 0) {
        dorvex::platform::standin::Advance(ms);
        clock_at += ms;
      }
      dorvex::platform::standin::PumpTimers();
      if (c.Events() > before) {
        raised = Clock::now();
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const std::chrono::duration<double> took = raised - written.get().handed;
    state.SetIterationTime(took.count());
    latencies_ms.push_back(took.count() * 1000);
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  state.counters["p50_ms"] = latencies_ms[latencies_ms.size() / 2];
  state.counters["p99_ms"] = latencies_ms[latencies_ms.size() * 99 / 100];
  state.counters["max_ms"] = latencies_ms.back();
}
BENCHMARK(BM_DialToEvent)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The library's start-up, as loading the DLL runs it.
  StartHostInterface();
  dorvex::RegisterTelephonyComponent();
  // The Windows driver's ticks, on the stand-in clock.
  dorvex::UseDriverForTesting(dorvex::DriverKind::kWindowTimers);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  dorvex::UnregisterTelephonyComponent();
  StopHostInterface();
  return 0;
}
