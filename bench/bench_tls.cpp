// The manager session over TLS, natively with the I/O-thread driver, against a TLS front in this
// process (OpenSSL, a self-signed certificate made at start, pinned by the component) before the
// fake exchange:
//   BM_LinesThroughSocket/plain|tls  a million lines streamed to a logged-in component, from the
//                    exchange's first byte to the event of the dial block that ends them: lines/s.
//   BM_InitialiseTls the initialisation (connect, handshake, login) over loopback; p50, p95 in ms.
//   BM_DropToLogin/plain|tls  from the exchange's close to the new login; the difference of the
//                    medians is the handshake's share of a reconnect.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "hosted_component.h"
#include "tools/fake_exchange/exchange.h"

namespace {

using dorvex::bench::Clock;
using dorvex::bench::HostedComponent;
using dorvex::bench::Ms;
using dorvex::fake::Exchange;
using std::chrono::milliseconds;

// A TLS server that passes each accepted connection's bytes on to the exchange's port. One
// thread per connection, non-blocking sockets under poll.
class TlsFront {
 public:
  // Makes a certificate, then a listening socket, then the acceptor thread. Port() and Sha256()
  // hold their final values before that thread starts and are not written afterwards, so they need
  // no lock.
  explicit TlsFront(uint16_t upstream) : upstream_(upstream) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // The offsets are seconds from now: valid since an hour ago and for a day ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer and subject are the same name and the key below is the certificate's own, which makes
    // it self-signed.
    X509_set_issuer_name(cert, name);
    // The signature covers the fields set above, so a field changed after this call would make it
    // invalid.
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    unsigned char md[32];
    unsigned int len = 0;
    // Taken over the finished certificate, signature included, so it has to follow the signing.
    // SHA-256 fills the 32 bytes, which become 64 hex digits.
    X509_digest(cert, EVP_sha256(), md, &len);
    for (unsigned i = 0; i < len; ++i) {
      // Two digits and the terminating zero; %02X keeps a leading zero, so byte 10 gives "0A".
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", md[i]);
      sha256_ += hex;
    }
    // The context holds its own references to the certificate and the key, so these can go.
    X509_free(cert);
    EVP_PKEY_free(key);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so the system picks a free port; getsockname below reads it back.
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 16);
    socklen_t alen = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &alen);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  // The order matters: the flag is set and the listener shut down to end the acceptor, which is
  // joined first because it alone appends to connections_. Only then can the vector be walked, and
  // the context goes last since Serve makes its sessions from it.
  ~TlsFront() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    SSL_CTX_free(ctx_);
  }
  uint16_t Port() const { return port_; }
  const std::string& Sha256() const { return sha256_; }

 private:
  void Accept() {
    while (!stop_) {
      // Waits without a timeout; a failed accept, as after the destructor's shutdown of the
      // listener, ends the thread.
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Handshake, then both ways until either side ends.
  void Serve(int client) {
    const int one = 1;
    // Small records leave at once instead of waiting for the acknowledgement of earlier ones,
    // which would add to the times measured.
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, client);
    // Stays -1 if the handshake fails, and the cleanup below then closes only the client.
    int upstream = -1;
    if (SSL_accept(ssl) == 1) {
      upstream = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(upstream_);
      // The exchange is dialled after the handshake, so a client that fails it never shows up
      // there as a connection.
      if (connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        Pump(ssl, client, upstream);
    }
    SSL_shutdown(ssl);
    // SSL_set_fd leaves the descriptor to the caller: freeing the session does not close it, hence
    // the close of client below.
    SSL_free(ssl);
    if (upstream >= 0) close(upstream);
    close(client);
  }

  // Returns when either side ends or fails, or once stop_ is seen; the caller then closes both
  // sockets.
  void Pump(SSL* ssl, int client, int upstream) {
    std::vector<char> buf(256 * 1024);
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      // Bytes already decrypted inside OpenSSL are invisible to poll, so it is skipped while some
      // are pending. Both revents then stay 0 and this round reads the client only. A timeout of
      // 100 ms goes back to the check of stop_.
      if (SSL_pending(ssl) == 0 && poll(p, 2, 100) <= 0) continue;
      // A hangup or error also leads to the read, whose result of 0 or less ends the pump.
      if (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) return;
        if (send(upstream, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = recv(upstream, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        if (SSL_write(ssl, buf.data(), static_cast<int>(n)) != n) return;
      }
    }
  }

  const uint16_t upstream_;
  SSL_CTX* ctx_ = nullptr;
  std::string sha256_;
  int listener_ = -1;
  uint16_t port_ = 0;
  // Written by the destroying thread while the acceptor and connection threads read it.
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  // Finished threads stay here until the destructor joins them.
  std::vector<std::thread> connections_;
};

dorvex::fake::ExchangeOptions NewStyle() {
  dorvex::fake::ExchangeOptions o;
  o.dial_style = dorvex::fake::DialStyle::kNew;
  return o;
}

// Twenty lines with the empty one, so 50000 blocks make the million lines of a pass.
std::string Newexten(int priority) {
  return "Event: Newexten\r\nPrivilege: dialplan,all\r\nChannel: SIP/101-0000002a\r\n"
         "ChannelState: 6\r\nChannelStateDesc: Up\r\nCallerIDNum: 101\r\n"
         "CallerIDName: Operator 101\r\nConnectedLineNum: <unknown>\r\n"
         "ConnectedLineName: <unknown>\r\nLanguage: en\r\nAccountCode: \r\n"
         "Context: from-internal\r\nExten: 2002\r\nPriority: " +
         std::to_string(priority) +
         "\r\nUniqueid: 1797896180.42\r\nLinkedid: 1797896180.42\r\nExtension: 2002\r\n"
         "Application: Dial\r\nAppData: SIP/2002,30\r\n\r\n";
}

// The number goes into caller and ids: call 3 comes from 100003 with Linkedid 1797900000.3. Each
// pass thus brings a call not seen before.
std::string DialBegin(int call) {
  const std::string id = "1797900000." + std::to_string(call);
  return "Event: DialBegin\r\nPrivilege: call,all\r\nChannel: SIP/100-00000001\r\n"
         "CallerIDNum: " +
         std::to_string(100000 + call) + "\r\nUniqueid: " + id + "\r\nLinkedid: " + id +
         "\r\nDestChannel: SIP/102-00000002\r\nDestLinkedid: " + id + "\r\n\r\n";
}

// The host text and port that reach `exchange`, through `front` when there is one.
std::u16string HostFor(const TlsFront* front) {
  if (!front) return u"127.0.0.1";
  // The pin travels in the host text, so the component needs no other setting to accept the
  // self-signed certificate.
  return dorvex::bench::Text("tls://127.0.0.1?sha256=" + front->Sha256());
}

void BM_LinesThroughSocket(benchmark::State& state, bool tls) {
  constexpr int kBlocks = 50000;  // a million lines
  Exchange exchange({.protocol = NewStyle()});
  // Declared between exchange and component, so the component is destroyed first, then the front,
  // then the exchange.
  std::unique_ptr<TlsFront> front = tls ? std::make_unique<TlsFront>(exchange.Port()) : nullptr;
  HostedComponent component;
  if (!component.Initialise(HostFor(front.get()), front ? front->Port() : exchange.Port())) {
    state.SkipWithError("login failed");
    return;
  }
  std::string stream;
  // Built once, outside the timed span; priorities run 1 to 9 and start again.
  for (int i = 0; i < kBlocks; ++i) stream += Newexten(1 + i % 9);
  double seconds = 0;
  size_t lines = 0;
  int call = 0;
  for (auto _ : state) {
    // With n events so far, this pass's dial block raises the one at index n, hence the wait for n
    // + 1.
    const size_t n = component.Events();
    const Exchange::Sent sent = exchange.Write(stream + DialBegin(call++));
    if (!component.AwaitEvents(n + 1, milliseconds(30000))) {
      state.SkipWithError("the stream's dial block raised no event");
      return;
    }
    const double took =
        std::chrono::duration<double>(component.EventAt(n).at - sent.writing).count();
    state.SetIterationTime(took);
    seconds += took;
    lines += sent.lines;
  }
  // Total lines over total time, so slower passes weigh by their length.
  state.counters["lines/s"] = static_cast<double>(lines) / seconds;
}
BENCHMARK_CAPTURE(BM_LinesThroughSocket, plain, false)
    ->Iterations(6)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LinesThroughSocket, tls, true)
    ->Iterations(6)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_InitialiseTls(benchmark::State& state) {
  Exchange exchange;
  TlsFront front(exchange.Port());
  std::vector<double> ms;
  int refused = 0;
  for (auto _ : state) {
    HostedComponent component;
    const auto start = Clock::now();
    // A refused login is counted, yet its time still enters the spread; read the percentiles
    // together with "refused".
    if (!component.Initialise(HostFor(&front), front.Port())) ++refused;
    const auto took = Clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    ms.push_back(Ms(took));
  }
  state.counters["refused"] = refused;
  dorvex::bench::ReportSpread(state, ms);
}
BENCHMARK(BM_InitialiseTls)->Iterations(500)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DropToLogin(benchmark::State& state, bool tls) {
  Exchange exchange;
  std::unique_ptr<TlsFront> front = tls ? std::make_unique<TlsFront>(exchange.Port()) : nullptr;
  HostedComponent component;
  if (!component.Initialise(HostFor(front.get()), front ? front->Port() : exchange.Port())) {
    state.SkipWithError("login failed");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    std::this_thread::sleep_for(milliseconds(20));
    // Read before the drop: with 1 login so far, the wait is for 2 and the new one is LoginAt(1).
    const int logins = exchange.LoggedIn();
    // Over TLS the close reaches the component through the front: Pump's recv returns 0 and Serve
    // closes the client's socket.
    const auto dropped = exchange.EndSessions(false).handed;
    if (!exchange.WaitUntilLoggedIn(logins + 1, milliseconds(15000))) {
      state.SkipWithError("no new login within 15 s");
      return;
    }
    const auto took = exchange.LoginAt(logins) - dropped;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    ms.push_back(Ms(took));
  }
  dorvex::bench::ReportSpread(state, ms);
}
BENCHMARK_CAPTURE(BM_DropToLogin, plain, false)
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DropToLogin, tls, true)
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return dorvex::bench::RunBenchmarks(argc, argv); }
