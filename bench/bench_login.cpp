// Wall time of the initialisation method (connect, login, wait for "Authentication accepted")
// against a loopback exchange that answers at once. Before, every connect waited out its full
// 100 ms time-out.
#include <benchmark/benchmark.h>

#include <string>

#include "addin/fake_host.h"
#include "addin/v8napi.h"
#include "support/loopback_peer.h"
#include "telephony/TelephonyComponent.h"

namespace {

void BM_InitialiseAgainstAnsweringExchange(benchmark::State& state) {
  StartHostInterface();
  dorvex::RegisterTelephonyComponent();
  dorvex::test::LoopbackPeer exchange;
  FakeMemoryManager memory;
  FakeConnection connection;
  HostComponent* record = nullptr;
  GetClassObject(u"TMyClass", &record);
  HostView host(record);
  host.SetMemManager(memory.get());
  host.Init(connection.get());

  std::u16string port;
  for (char c : std::to_string(exchange.Port())) port += static_cast<char16_t>(c);
  std::u16string texts[5] = {u"127.0.0.1", port, u"bench", u"bench", u"102"};
  V8Variant params[5] = {};
  for (int i = 0; i < 5; ++i) {
    params[i].vt = VTYPE_PWSTR;
    params[i].pwstrVal = texts[i].data();
    params[i].wstrLen = static_cast<uint32_t>(texts[i].size());
  }
  int refused = 0;
  for (auto _ : state) {
    state.PauseTiming();
    exchange.WaitUntilIdle();  // the last session is over on the exchange's side too
    // Each initialisation opens a new session; the exchange answers at once and hangs up once
    // the login is in (hanging up earlier would reset the line under the unread answer).
    exchange
        .Send(
            "Asterisk Call Manager/9.0.0\r\nResponse: Success\r\nMessage: Authentication "
            "accepted\r\n\r\n")
        .AwaitReceived("\r\n.\r\n\r\n")
        .CloseConnection();
    state.ResumeTiming();
    V8Variant ret{};
    host.CallAsFunc(0, &ret, params, 5);
    if (ret.bVal != 1) ++refused;
  }
  state.counters["refused"] = refused;
  DestroyObject(&record);
  StopHostInterface();
}
BENCHMARK(BM_InitialiseAgainstAnsweringExchange)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
