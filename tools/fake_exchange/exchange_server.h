// A fake Asterisk manager interface on 127.0.0.1: accepts any number of connections, one
// ExchangeSession each, one thread for all (select). POSIX sockets, or Winsock on Windows so
// that a test running under Wine can keep an exchange in its own process.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/fake_exchange/exchange_session.h"

namespace dorvex::fake {

class ExchangeServer {
 public:
  using Log = std::function<void(const std::string& line)>;

  // `log` receives every line the sessions and the server have to tell (may be empty).
  ExchangeServer(ExchangeOptions options, Log log);
  ~ExchangeServer();
  ExchangeServer(const ExchangeServer&) = delete;
  ExchangeServer& operator=(const ExchangeServer&) = delete;

  // Listens on 127.0.0.1:port (0: a port the system picks). False with `error` set on failure.
  bool Listen(uint16_t port, std::string* error);
  uint16_t Port() const { return port_; }

  // Serves until `should_stop` says so or `seconds` have passed (0 or less: no limit).
  void Serve(const std::function<bool()>& should_stop, double seconds);

  // Serves on a thread of its own until Stop() (or destruction).
  void Start();
  void Stop();

  // Closes every open connection at the next turn of the loop (an exchange that restarts).
  void CloseConnections() { close_all_ = true; }

  // An incoming call from `caller` to `callee`, at the next turn of the loop, on every open
  // logged-in session (held where an Originate holds the session). Safe from any thread.
  void RingExtension(std::string caller, std::string callee);

  // Everything received from clients so far, all connections in order, and how many
  // connections were accepted / are open now.
  std::string Received() const;
  int Accepted() const { return accepted_.load(); }
  int Open() const { return open_.load(); }

 private:
  struct Client;
  void Accept();
  void Flush(Client& c);
  void Deliver(Client& c, SessionOutput o);

  ExchangeOptions options_;
  Log log_;
  std::uintptr_t listener_;
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<Client>> clients_;
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  mutable std::mutex received_mutex_;
  std::string received_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> close_all_{false};
  std::mutex rings_mutex_;
  std::vector<std::pair<std::string, std::string>> rings_;  // caller, callee
  std::thread thread_;
};

}  // namespace dorvex::fake
