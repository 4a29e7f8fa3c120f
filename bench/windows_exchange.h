// A manager interface on 127.0.0.1 over Winsock for the Windows figures: the fake exchange's
// session logic per connection (logins, keep-alives and Originates answered as Asterisk does),
// one thread that sleeps on socket events, and what a measurement needs besides: pieces written
// on a schedule with the time each began to go out, a drop, sessions left unanswered after
// their greeting, and a pause in reading. Times are QueryPerformanceCounter seconds, the clock
// the figures program reads on the host's side.
#pragma once
#if defined(_WIN32)
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/fake_exchange/exchange_session.h"

namespace dorvex::bench {

// Seconds on the performance counter.
double Now();

class WindowsExchange {
 public:
  // Throws std::runtime_error when it cannot listen.
  explicit WindowsExchange(fake::ExchangeOptions options = {});
  ~WindowsExchange();
  WindowsExchange(const WindowsExchange&) = delete;
  WindowsExchange& operator=(const WindowsExchange&) = delete;

  uint16_t Port() const { return port_; }

  // Pieces for the logged-in session: piece k is due `every` * k after the first can go (0:
  // each as soon as the socket takes it). Replaces a stream not yet finished.
  void Stream(std::vector<std::string> pieces, std::chrono::microseconds every);
  // Waits until every piece has been handed to the system, at most `seconds`.
  bool AwaitStreamed(double seconds) const;
  // Just before the first send of each piece; and when the system had taken the last byte.
  std::vector<double> PieceStarts() const;
  double StreamHandedAt() const;

  // Closes every open session (an orderly close) and goes on listening.
  void Drop();
  // False: a new session gets the greeting and nothing more, whatever it sends.
  void SetAnswering(bool answer);
  // False: what the clients send waits in the system's buffers.
  void SetReading(bool reading);

  int Accepted() const { return accepted_.load(); }
  int Logins() const { return logins_.load(); }  // sessions whose login was accepted
  // "Action: login" requests received, first logins and keep-alives together.
  int LoginRequests() const { return login_requests_.load(); }
  bool AwaitLogins(int count, double seconds) const;

 private:
  struct Client;
  void Loop();
  void Accept();
  void Serve(Client& c);
  void Take(Client& c, fake::SessionOutput out);
  void Flush(Client& c);
  void SendDue(Client& c);
  void Close(Client& c);
  Client* Target();
  int Timeout() const;

  fake::ExchangeOptions options_;
  uintptr_t listener_;
  void* listen_event_;
  void* wake_event_;  // a request of the caller waits
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<Client>> clients_;  // the loop's thread only

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stop_ = false;
  bool drop_ = false;
  bool answering_ = true;
  bool reading_ = true;
  std::vector<std::string> pieces_;
  std::chrono::microseconds every_{0};
  size_t next_ = 0;    // the piece going out
  size_t offset_ = 0;  // bytes of it sent
  double start_ = 0;   // when piece 0 was due; 0: not yet begun
  bool streamed_ = true;
  std::vector<double> piece_starts_;
  double handed_at_ = 0;

  std::atomic<int> accepted_{0};
  std::atomic<int> logins_{0};
  std::atomic<int> login_requests_{0};
  std::thread thread_;
};

}  // namespace dorvex::bench
#endif
