// The manager connection's costs on the host's thread: a Connect to a local listener, and
// ReadLn on lines already buffered (the dial watcher drains a burst of events on one tick).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "telephony/LineBuffer.h"
#include "telephony/ManagerConnection.h"

namespace {

using dorvex::ManagerConnection;
using dorvex::platform::TcpListener;
using dorvex::platform::TcpSocket;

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
  std::optional<ManagerConnection> conn;
  for (auto _ : state) {
    conn.emplace();
    conn->SetHost(u"127.0.0.1");
    conn->SetPort(acceptor.Port());
    conn->SetConnectTimeout(100);
    conn->SetReadTimeout(10);
    conn->Connect();
    benchmark::DoNotOptimize(conn->Connected());
    state.PauseTiming();  // closing is not part of the connect
    conn.reset();
    state.ResumeTiming();
  }
}
// Bounded: each connect leaves a port in TIME_WAIT.
BENCHMARK(BM_Connect)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// Sends `lines` lines on request, from its own thread (the reader may not keep up).
class LineSource {
 public:
  explicit LineSource(size_t lines) {
    const std::string line = SixtyByteLine();
    for (size_t i = 0; i < lines; ++i) block_ += line;
    listener_.Listen(0, 1);
  }
  ~LineSource() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  uint16_t Port() const { return listener_.LocalPort(); }
  size_t BlockBytes() const { return block_.size(); }
  void Start() {
    thread_ = std::thread([this] {
      TcpSocket s;
      while (!s.IsOpen()) listener_.Accept(100, s);
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        wake_.wait(lock, [&] { return stop_ || pending_ > 0; });
        if (stop_) return;
        --pending_;
        lock.unlock();
        size_t sent = 0;
        bool nothing = false;
        s.SendAll(block_.data(), block_.size(), sent, nothing);
        lock.lock();
      }
    });
  }
  void SendBlock() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++pending_;
    }
    wake_.notify_all();
  }

 private:
  TcpListener listener_;
  std::string block_;
  std::mutex mutex_;
  std::condition_variable wake_;
  int pending_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

void BM_ReadLnBuffered(benchmark::State& state) {
  constexpr size_t kLines = 20000;
  LineSource source(kLines);
  source.Start();
  ManagerConnection conn;
  conn.SetHost(u"127.0.0.1");
  conn.SetPort(source.Port());
  conn.SetReadTimeout(1000);
  conn.Connect();
  size_t left = 0;
  for (auto _ : state) {
    if (left == 0) {
      state.PauseTiming();
      source.SendBlock();
      while (conn.BufferedBytes() < source.BlockBytes()) conn.Connected();
      left = kLines;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(conn.ReadLn());
    --left;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadLnBuffered);

// The same lines through the socket: each ReadLn takes in what has arrived when it must.
void BM_ReadLnStreamed(benchmark::State& state) {
  constexpr size_t kLines = 20000;
  LineSource source(kLines);
  source.Start();
  ManagerConnection conn;
  conn.SetHost(u"127.0.0.1");
  conn.SetPort(source.Port());
  conn.SetReadTimeout(1000);
  conn.Connect();
  size_t left = 0;
  for (auto _ : state) {
    if (left == 0) {
      source.SendBlock();
      left = kLines;
    }
    benchmark::DoNotOptimize(conn.ReadLn());
    --left;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadLnStreamed);

// The framing alone, no socket.
void BM_LineBufferTakeLine(benchmark::State& state) {
  const std::string line = SixtyByteLine();
  std::string block;
  for (int i = 0; i < 1000; ++i) block += line;
  dorvex::LineBuffer buffer;
  std::u16string out;
  for (auto _ : state) {
    if (!buffer.HasCompleteLine()) {
      state.PauseTiming();
      buffer.Append(block.data(), block.size());
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(buffer.TakeLine(out));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LineBufferTakeLine);

}  // namespace

BENCHMARK_MAIN();
