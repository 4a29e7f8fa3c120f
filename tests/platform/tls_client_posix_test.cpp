// The OpenSSL client engine against an OpenSSL server made here, bytes moved in memory. The
// certificates are made by the openssl tool in a temporary directory; the test CA is trusted
// through SSL_CERT_FILE, set before the first session.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/tls.h"
#include "support/error_printing.h"

namespace dorvex::platform {
namespace {

namespace fs = std::filesystem;

char dir_name[] = "/tmp/dorvex-tls-XXXXXX";  // outlives every static, for the exit handler

// Makes the certificates on the first call and returns the same path from then on; an empty string
// means that no directory could be made. The first call also changes the environment, so it has to
// come before any session starts and while no other thread reads the environment.
std::string Dir() {
  static const std::string dir = [] {
    char* name = dir_name;
    // mkdtemp writes the final name over the X's in dir_name itself, which is how the exit handler
    // finds the directory later.
    if (!mkdtemp(name)) return std::string();
    const std::string d = name;
    auto run = [&](const std::string& command) {
      const std::string line = "cd " + d + " && " + command + " >/dev/null 2>&1";
      if (std::system(line.c_str()) != 0) ADD_FAILURE() << "failed: " << command;
    };
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    run("openssl req -x509 " + key + " -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA");
    // Signs a certificate with the test CA. The names a client may accept come from `san`, written
    // to an extension file that the signing step reads.
    auto issue = [&](const std::string& name, const std::string& cn, const std::string& san) {
      std::ofstream(d + "/" + name + ".ext")
          << "subjectAltName=" << san
          << "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n";
      run("openssl req " + key + " -keyout " + name + ".key -out " + name + ".csr -subj /CN=" + cn);
      // The length of the file name is the serial number: 6 for server, 9 for wrongname. A further
      // certificate needs a name of another length, or two from the same CA would share a serial.
      run("openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -set_serial " +
          std::to_string(name.size()) + " -days 2 -out " + name + ".pem -extfile " + name + ".ext");
    };
    issue("server", "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1");
    issue("wrongname", "wrong.example", "DNS:wrong.example");
    // Signed by its own key and not by the test CA, so the right name alone does not make it
    // trusted; only a pin does.
    run("openssl req -x509 " + key + " -keyout self.key -out self.pem -days 2 -subj /CN=localhost" +
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1");
    setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
    // atexit takes a plain function pointer, so the lambda can capture nothing and has to use the
    // global array instead of `d`.
    std::atexit([] { fs::remove_all(dir_name); });
    return d;
  }();
  return dir;
}

// Hashes the whole encoded certificate, which is what a pin is compared with. The array stays
// zeroed if the file cannot be opened or parsed.
std::array<uint8_t, 32> Sha256Of(const std::string& cert) {
  std::array<uint8_t, 32> out{};
  FILE* f = std::fopen((Dir() + "/" + cert + ".pem").c_str(), "r");
  if (!f) return out;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  unsigned int size = 0;
  if (x) X509_digest(x, EVP_sha256(), out.data(), &size);
  X509_free(x);
  return out;
}

// An OpenSSL server over memory BIOs, for one session.
class Server {
 public:
  // SSL_set_bio hands both BIOs over to ssl_, so the destructor frees only the session and the
  // context; freeing in_ or out_ as well would be a double free.
  explicit Server(const std::string& cert) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, (Dir() + "/" + cert + ".pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, (Dir() + "/" + cert + ".key").c_str(), SSL_FILETYPE_PEM);
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // With -1 an empty buffer means "try again later" and not the end of the stream, so SSL_read
    // can stop halfway through a handshake and go on at the next Step.
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_accept_state(ssl_);
  }
  ~Server() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  void Give(const std::string& bytes) { BIO_write(in_, bytes.data(), int(bytes.size())); }
  // Runs the handshake or reads what arrived; returns what the server sends.
  std::string Step() {
    // SSL_read also drives the handshake: until that is complete it returns nothing positive, yet
    // leaves the server's handshake bytes in out_ for Take to collect.
    char buffer[4096];
    int r;
    while ((r = SSL_read(ssl_, buffer, sizeof buffer)) > 0) plain.append(buffer, size_t(r));
    ERR_clear_error();  // the server's own troubles are not the client's
    return Take();
  }
  // The encrypted bytes stay in out_ until the next Take or Step, so a Pump after this call
  // delivers them.
  void Write(const std::string& plain_out) {
    SSL_write(ssl_, plain_out.data(), int(plain_out.size()));
  }
  // Queues a close_notify in out_ behind anything written before it.
  void Shutdown() { SSL_shutdown(ssl_); }
  std::string ServerName() const {
    const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    return name ? name : "";
  }
  // Empties out_, so bytes are handed over once; a second call straight after returns an empty
  // string.
  std::string Take() {
    std::string out(size_t(BIO_ctrl_pending(out_)), '\0');
    if (!out.empty()) BIO_read(out_, out.data(), int(out.size()));
    return out;
  }
  // Everything decrypted from the client so far, gathered over all Steps.
  std::string plain;

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
};

// Also checks that the client leaves nothing in the thread's error queue, failed or not.
void Feed(TlsClient& client, const std::string& bytes, size_t chunk) {
  // A chunk of 5 cuts 12 bytes into 5, 5 and 2. With SIZE_MAX the first piece is the whole input,
  // and `at` then becomes SIZE_MAX, which ends the loop without wrapping.
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    // Client and server share this thread's error queue, so it is emptied first; whatever is found
    // after Receive was left by the client.
    ERR_clear_error();
    client.Receive(std::string_view(bytes).substr(at, chunk));
    EXPECT_EQ(ERR_peek_error(), 0u) << "errors left in the thread's queue";
  }
}

// Moves bytes both ways until neither side has anything more to say.
void Pump(TlsClient& client, Server& server, size_t chunk = SIZE_MAX) {
  // The bound turns two sides that answer each other endlessly into a test failure instead of a
  // hang.
  for (int round = 0; round < 50; ++round) {
    // Noted before the buffer is cleared. A round counts as quiet only if the client had nothing
    // to send and the server nothing to reply; what the client produces in Feed goes out in the
    // next round.
    const bool sent = !client.Ciphertext().empty();
    server.Give(client.Ciphertext());
    client.Ciphertext().clear();
    const std::string reply = server.Step();
    Feed(client, reply, chunk);
    if (!sent && reply.empty()) return;
  }
  ADD_FAILURE() << "the exchange never settled";
}

// Starts a session for `host`; `pin` names one of the files made by Dir, not a digest. The result
// may be null, so callers check it before use.
std::unique_ptr<TlsClient> Start(const std::string& host, const std::string& pin = "") {
  Dir();  // SSL_CERT_FILE before the first session
  TlsPeer peer{host};
  if (!pin.empty()) {
    peer.pinned = true;
    peer.sha256 = Sha256Of(pin);
  }
  // Begins as an error so that the check below proves StartTlsClient itself reported kOk.
  Error why = Error::kTlsNoLibrary;
  auto client = StartTlsClient(peer, why);
  EXPECT_EQ(why, Error::kOk);
  // In TLS the client speaks first, so its opening message must be waiting before anything is
  // received.
  EXPECT_TRUE(client && !client->Ciphertext().empty()) << "no ClientHello";
  return client;
}

// Two components starting their first sessions at once, on two threads: one load, both work.
TEST(TlsClientPosix, FirstSessionsOnTwoThreads) {
  Dir();  // not from two threads at once
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and both are joined before the array is read, so no
  // lock is needed.
  bool established[2] = {};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&established, i] {
      Server server("server");
      auto client = Start("localhost");
      if (!client) return;
      Pump(*client, server);
      established[i] = client->Established();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(established[0] && established[1]);
}

struct Case {
  const char* what;
  const char* cert;  // null: a peer that speaks no TLS
  const char* host;
  const char* pin;  // the certificate whose SHA-256 is pinned; "" for none
  size_t chunk;     // the pieces the client is given
  Error expected;
};

TEST(TlsClientPosix, HandshakeAndCheck) {
  const Case cases[] = {
      {"trusted name", "server", "localhost", "", SIZE_MAX, Error::kOk},
      {"trusted address", "server", "127.0.0.1", "", SIZE_MAX, Error::kOk},
      {"one byte at a time", "server", "localhost", "", 1, Error::kOk},
      {"five bytes at a time", "server", "localhost", "", 5, Error::kOk},
      {"self-signed unpinned", "self", "localhost", "", SIZE_MAX, Error::kTlsUntrusted},
      {"self-signed pinned", "self", "localhost", "self", SIZE_MAX, Error::kOk},
      {"pin of another", "server", "localhost", "self", SIZE_MAX, Error::kTlsPinMismatch},
      {"issued for another name", "wrongname", "localhost", "", SIZE_MAX, Error::kTlsNameMismatch},
      {"issued for another address", "server", "127.0.0.2", "", SIZE_MAX, Error::kTlsNameMismatch},
      {"trusted IPv6 address", "server", "::1", "", SIZE_MAX, Error::kOk},
      {"issued for another IPv6 address", "server", "::2", "", SIZE_MAX, Error::kTlsNameMismatch},
      {"IPv4 address as IPv6", "server", "::ffff:127.0.0.1", "", SIZE_MAX, Error::kTlsNameMismatch},
      {"self-signed pinned, by IPv6 address", "self", "::1", "self", SIZE_MAX, Error::kOk},
      {"plain-text peer", nullptr, "localhost", "", SIZE_MAX, Error::kTlsHandshake},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = Start(c.host, c.pin);
    ASSERT_TRUE(client);
    if (!c.cert) {
      // A plain-text greeting where a TLS record is expected has to end the handshake; no Server
      // is needed for that.
      Feed(*client, "Asterisk Call Manager/5.0.2\r\n", c.chunk);
      EXPECT_EQ(client->Failure(), c.expected);
      EXPECT_FALSE(client->Established());
      continue;
    }
    Server server(c.cert);
    Pump(*client, server, c.chunk);
    EXPECT_EQ(client->Failure(), c.expected);
    EXPECT_EQ(client->Established(), c.expected == Error::kOk);
    if (client->Established()) {
      const std::string host = c.host;
      const bool address = host.find(':') != std::string::npos ||
                           host.find_first_not_of("0123456789.") == std::string::npos;
      EXPECT_EQ(server.ServerName(), address ? "" : c.host) << "SNI names a name, never an address";
    }
    // Both ways: a request larger than one record, and a reply.
    const std::string request(40000, 'q');
    // A record carries at most 16384 bytes of plaintext, so 40000 bytes need at least three.
    // Failed sessions run through this too, to show that no data crosses in either direction.
    client->Send(request);
    server.Write("Response: Success\r\n\r\n");
    Pump(*client, server, c.chunk);
    if (c.expected == Error::kOk) {
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing 40000 characters; the two
      // sizes are shown instead.
      EXPECT_TRUE(server.plain == request) << server.plain.size() << " of " << request.size();
      EXPECT_EQ(client->Plaintext(), "Response: Success\r\n\r\n");
    } else {
      EXPECT_EQ(server.plain.size(), 0u);
      EXPECT_EQ(client->Plaintext(), "");
      EXPECT_EQ(client->Failure(), c.expected) << "the failure is kept";
    }
  }
}

// Without a pin, a host that cannot be checked starts no session (an empty name would pass).
TEST(TlsClientPosix, UncheckableHost) {
  Dir();
  // The explicit length 14 (9 + 1 + 4) keeps the NUL and what follows it; without it the string
  // would end after "localhost".
  for (const std::string& host : {std::string(), std::string("localhost\0evil", 14)}) {
    Error why = Error::kOk;
    EXPECT_EQ(StartTlsClient(TlsPeer{host}, why), nullptr);
    EXPECT_EQ(why, Error::kTlsNameMismatch);
  }
}

TEST(TlsClientPosix, PeerCloseAndBrokenRecord) {
  for (const bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt ? "corrupted record" : "close_notify");
    Server server("server");
    auto client = Start("localhost");
    ASSERT_TRUE(client);
    // Pumping until quiet also delivers what the server sends right after the handshake, so the
    // later Take holds only what the test wrote.
    Pump(*client, server);
    ASSERT_TRUE(client->Established());
    server.Write("Event: FullyBooted\r\n\r\n");
    if (corrupt) {
      std::string record = server.Take();
      record.back() ^= 1;  // inside the authentication tag
      Feed(*client, record, SIZE_MAX);
      EXPECT_EQ(client->Failure(), Error::kTlsBroken);
      EXPECT_EQ(client->Plaintext(), "");
    } else {
      server.Shutdown();
      // The event and the close_notify arrive in a single call, so this also checks that data
      // ahead of the close is still delivered.
      client->Receive(server.Take());
      EXPECT_EQ(client->Failure(), Error::kOk);
      EXPECT_TRUE(client->PeerClosed());
      EXPECT_EQ(client->Plaintext(), "Event: FullyBooted\r\n\r\n");
    }
    // Whatever comes afterwards is ignored.
    client->Plaintext().clear();
    client->Ciphertext().clear();
    client->Send("Action: Ping\r\n\r\n");
    EXPECT_EQ(client->Ciphertext(), "");
    client->Receive("garbage");
    EXPECT_EQ(client->Plaintext(), "");
  }
}

// Not a check: the figures of a loopback handshake, for the record.
TEST(TlsClientPosix, HandshakeTimes) {
  // The server is built before the clock starts, so loading its certificate is not counted; the
  // work of both sides during the exchange is.
  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    Server server("server");
    const auto start = std::chrono::steady_clock::now();
    auto client = Start("localhost");
    ASSERT_TRUE(client);
    Pump(*client, server);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    ASSERT_TRUE(client->Established());
  }
  std::sort(ms.begin(), ms.end());
  // With 200 sorted samples, p50 is the element at index 100 and p95 the one at index 190.
  std::printf("handshake (client and server, one thread): p50 %.3f ms, p95 %.3f ms\n",
              ms[ms.size() / 2], ms[ms.size() * 95 / 100]);
  // What a context per session would add: the system's trust store, read at each start.
  std::vector<double> load;
  const char* store = "/etc/ssl/certs/ca-certificates.crt";
  if (access(store, R_OK) == 0) {
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    const std::string kept = getenv("SSL_CERT_FILE");
    setenv("SSL_CERT_FILE", store, 1);
    for (int i = 0; i < 50; ++i) {
      const auto start = std::chrono::steady_clock::now();
      SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
      // Reads and parses the file named by SSL_CERT_FILE, which is the cost measured here.
      SSL_CTX_set_default_verify_paths(ctx);
      SSL_CTX_free(ctx);
      load.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
    // Puts the test CA back, so that code running later in this process does not see the system
    // store.
    setenv("SSL_CERT_FILE", kept.c_str(), 1);
    std::sort(load.begin(), load.end());
    std::printf("context with the system store: p50 %.3f ms, p95 %.3f ms\n", load[load.size() / 2],
                load[load.size() * 95 / 100]);
  }
}

}  // namespace
}  // namespace dorvex::platform
