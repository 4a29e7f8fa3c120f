// In the benchmark's own process, so its figures carry no interpreter; the tests use
// tools/tls_front/tls_front.py, a process of its own that the Wine tests reach too.
#include "tls_front.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "base/text.h"

namespace dorvex::bench {

// Everything Accept and Serve use, the context and the listening socket, is made before the
// acceptor thread starts on the last line.
TlsFront::TlsFront(uint16_t upstream) : upstream_(upstream) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Seconds relative to now: valid from an hour ago until a day ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, which makes it self-signed. The signature covers the
  // fields set so far, so it has to come after all of them.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx_, cert);
  SSL_CTX_use_PrivateKey(ctx_, key);
  unsigned char md[32];
  unsigned int len = 0;
  X509_digest(cert, EVP_sha256(), md, &len);
  for (unsigned i = 0; i < len; ++i) {
    // Two digits and the terminator; the 32 bytes of the digest give 64 characters, a byte of 10
    // giving "0A".
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", md[i]);
    sha256_ += hex;
  }
  // The context holds its own references to both by now, so these drop only the constructor's.
  X509_free(cert);
  EVP_PKEY_free(key);
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listener_, 16);
  // The address was bound with port 0, so the system chose a free one; this reads it back for
  // Port().
  socklen_t alen = sizeof a;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &alen);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}
TlsFront::~TlsFront() {
  // The order matters: the flag ends the loops, and the shutdown wakes a blocked accept. Only the
  // acceptor adds to connections_, so it is joined before that list is walked, and the context
  // goes last because the connection threads use it.
  stop_ = true;
  shutdown(listener_, SHUT_RDWR);
  close(listener_);
  acceptor_.join();
  for (auto& t : connections_) t.join();
  SSL_CTX_free(ctx_);
}
std::u16string TlsFront::Host() const { return WidenAscii("tls://127.0.0.1?sha256=" + sha256_); }

void TlsFront::Accept() {
  while (!stop_) {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Handshake, then both ways until either side ends.
void TlsFront::Serve(int client) {
  // OpenSSL writes to the client with write(): a client the benchmark has just reset gives
  // EPIPE on this thread instead of a SIGPIPE that ends the program.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  const int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, client);
  int upstream = -1;
  // The exchange sees a connection only after a completed handshake; otherwise `upstream` stays -1
  // and is not closed below.
  if (SSL_accept(ssl) == 1) {
    upstream = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(upstream_);
    if (connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      Pump(ssl, client, upstream);
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  if (upstream >= 0) close(upstream);
  close(client);
}

void TlsFront::Pump(SSL* ssl, int client, int upstream) {
  std::vector<char> buf(256 * 1024);
  while (!stop_) {
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    // Bytes OpenSSL has already decrypted do not show in poll, so they are asked for first;
    // waiting on the socket could leave them lying. In that case poll is skipped, revents stays 0
    // and only the client's side is served this turn. The 100 ms limit lets an idle connection
    // notice stop_.
    if (SSL_pending(ssl) == 0 && poll(p, 2, 100) <= 0) continue;
    // Hang-ups and errors go to the read as well, whose result of 0 or less then ends the
    // connection.
    if (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) return;
      // On a blocking socket a short count means failure, so it ends the connection instead of
      // being resumed.
      if (send(upstream, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = recv(upstream, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      if (SSL_write(ssl, buf.data(), static_cast<int>(n)) != n) return;
    }
  }
}

}  // namespace dorvex::bench
