// The exchange's end of TLS for the benchmarks, in their own process: an OpenSSL server with a
// self-signed certificate made at start (which the component pins), passing each connection's
// bytes on to a plain exchange's port once its handshake is done. Without Nagle's waits, so the
// figures are the component's.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;

namespace dorvex::bench {

class TlsFront {
 public:
  explicit TlsFront(uint16_t upstream);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;
  uint16_t Port() const { return port_; }
  // The host text that reaches the exchange through this front, its certificate pinned.
  std::u16string Host() const;

 private:
  void Accept();
  void Serve(int client);
  void Pump(ssl_st* ssl, int client, int upstream);

  const uint16_t upstream_;
  ssl_ctx_st* ctx_ = nullptr;
  std::string sha256_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

}  // namespace dorvex::bench
