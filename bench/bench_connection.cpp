// The socket and framing costs under the session: a bounded connect to a local listener (the
// initialisation's), and taking lines out of the line buffer without a copy (the core's turn).
#include <benchmark/benchmark.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "support/test_sockets.h"
#include "telephony/LineBuffer.h"

namespace {

using dorvex::platform::TcpSocket;
using dorvex::test::TcpListener;

// A 60-byte manager line with its CR LF.
std::string SixtyByteLine() {
  std::string line = "Channel: SIP/101-000000a1 Destination: SIP/202-000000a2";
  line.resize(58, 'x');
  return line + "\r\n";
}

// Accepts and closes every connection, so connects never queue up.
class Acceptor {
 public:
  Acceptor() {
    listener_.Listen(0, 512);
    thread_ = std::thread([this] {
      while (!stop_) {
        TcpSocket s;
        listener_.Accept(5, s);
      }
    });
  }
  ~Acceptor() {
    stop_ = true;
    thread_.join();
  }
  uint16_t Port() const { return listener_.LocalPort(); }

 private:
  TcpListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_Connect(benchmark::State& state) {
  Acceptor acceptor;
  std::optional<TcpSocket> socket;
  const dorvex::platform::IpAddress loopback = dorvex::test::Loopback();
  for (auto _ : state) {
    socket.emplace();
    socket->Create();
    dorvex::Error error = dorvex::Error::kOk;
    benchmark::DoNotOptimize(socket->Connect(loopback, acceptor.Port(), 100, error));
    state.PauseTiming();  // closing is not part of the connect
    socket.reset();
    state.ResumeTiming();
  }
}
// Bounded: each connect leaves a port in TIME_WAIT.
BENCHMARK(BM_Connect)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// The framing alone, no socket.
void BM_LineBufferTakeLineView(benchmark::State& state) {
  const std::string line = SixtyByteLine();
  std::string block;
  for (int i = 0; i < 1000; ++i) block += line;
  dorvex::LineBuffer buffer;
  std::string_view out;
  for (auto _ : state) {
    if (!buffer.HasCompleteLine()) {
      state.PauseTiming();
      buffer.Append(block.data(), block.size());
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(buffer.TakeLineView(out));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LineBufferTakeLineView);

}  // namespace

BENCHMARK_MAIN();
