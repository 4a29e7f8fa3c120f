// The TLS front of the tests (tools/tls_front) before the fake exchange: it starts from native
// and Windows programs, names its certificates, opens routes and counts what reaches them, and
// makes its CA trusted. Natively the openssl client checks the TLS side itself.
#include "support/tls_front.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/tls.h"
#include "support/environment.h"
#include "support/test_sockets.h"
#include "tools/fake_exchange/exchange.h"

#ifdef _WIN32
#include <windows.h>
// after windows.h, whose types it uses
#include <wincrypt.h>
#endif

namespace dorvex::test {
namespace {

using Cert = TlsFront::Cert;
using Mode = TlsFront::Mode;

class TlsFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(front_.Start(error)) << error;
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::printf("the front was ready after %lld ms\n", static_cast<long long>(took.count()));
  }
  fake::Exchange exchange_;
  TlsFront front_;
};

std::vector<uint8_t> Base64(const std::string& text) {
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = c ? std::strchr(table, c) : nullptr;
    if (!at) continue;  // line ends and padding
    bits = bits << 6 | static_cast<uint32_t>(at - table);
    if ((count += 6) >= 8) out.push_back(static_cast<uint8_t>(bits >> (count -= 8)));
  }
  return out;
}

TEST_F(TlsFrontTest, NamesItsCertificates) {
  std::set<std::string> distinct;
  for (Cert cert : {Cert::kTrusted, Cert::kSelfSigned, Cert::kWrongName}) {
    const std::string& sha = front_.Sha256(cert);
    EXPECT_EQ(sha.size(), 64u);
    EXPECT_EQ(sha.find_first_not_of("0123456789ABCDEF"), std::string::npos) << sha;
    distinct.insert(sha);
  }
  EXPECT_EQ(distinct.size(), 3u);

  // The PEM file and the DER name the same CA. Wine maps the Linux root to drive Z:.
  ASSERT_EQ(front_.CaFile().substr(0, 1), "/");
  std::ifstream file((RunningUnderWine() ? "Z:" : "") + front_.CaFile());
  ASSERT_TRUE(file) << front_.CaFile();
  std::stringstream pem;
  pem << file.rdbuf();
  const std::string text = pem.str();
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  ASSERT_NE(text.find(begin), std::string::npos);
  ASSERT_NE(text.find(end), std::string::npos);
  const size_t body = text.find(begin) + begin.size();
  EXPECT_EQ(Base64(text.substr(body, text.find(end) - body)), front_.CaDer());
  const std::string name = "Dorvex test CA";
  EXPECT_NE(std::search(front_.CaDer().begin(), front_.CaDer().end(), name.begin(), name.end()),
            front_.CaDer().end());
}

// Reads what the peer sends until it closes or resets (at most `timeout_ms`): false on time-out.
bool ReadUntilClosed(platform::TcpSocket& socket, std::string& got, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    bool ready = false;
    if (socket.WaitReadable(50, ready) != Error::kOk) return true;
    if (!ready) continue;
    char buffer[4096];
    size_t n = 0;
    const Error rc = socket.Receive(buffer, sizeof buffer, n);
    if (rc == Error::kWouldBlock) continue;
    if (rc != Error::kOk || n == 0) return true;
    got.append(buffer, n);
  }
  return false;
}

// A client that speaks no TLS gets no handshake, and the exchange never sees it.
TEST_F(TlsFrontTest, PlainClientNeverReachesTheExchange) {
  const std::pair<Cert, Mode> routes[] = {{Cert::kTrusted, Mode::kPass},
                                          {Cert::kSelfSigned, Mode::kPieces},
                                          {Cert::kWrongName, Mode::kCut}};
  std::set<uint16_t> ports;
  for (auto [cert, mode] : routes) {
    const uint16_t port = front_.Route(exchange_.Port(), cert, mode);
    ASSERT_NE(port, 0);
    ports.insert(port);
    for (int attempt = 1; attempt <= 2; ++attempt) {
      platform::TcpSocket client;
      ASSERT_EQ(client.Create(), Error::kOk);
      Error error = Error::kOk;
      ASSERT_EQ(client.Connect(Loopback(), port, 5000, error), platform::ConnectOutcome::kConnected)
          << static_cast<int>(error);
      const std::string login = "Action: Login\r\nUsername: u\r\nSecret: s\r\n\r\n";
      size_t sent = 0;
      bool nothing = false;
      ASSERT_EQ(SendAll(client, login.data(), login.size(), sent, nothing), Error::kOk);
      std::string got;
      EXPECT_TRUE(ReadUntilClosed(client, got, 5000)) << "the front kept a plain client";
      EXPECT_EQ(got.find("Asterisk"), std::string::npos);
      EXPECT_EQ(front_.Connections(port), attempt);
      EXPECT_EQ(front_.Handshakes(port), 0);
    }
  }
  EXPECT_EQ(ports.size(), 3u);
  EXPECT_EQ(exchange_.Accepted(), 0);
  EXPECT_EQ(front_.Handshakes(1), -1);  // no such route
}

// A client may send its first data in the same segment as its Finished: the front must pass
// it on although no more bytes follow to wake it.
TEST_F(TlsFrontTest, DataSentWithTheClientsFinishedReachesTheExchange) {
  const uint16_t port = front_.Route(exchange_.Port(), Cert::kTrusted, Mode::kPass);
  ASSERT_NE(port, 0);
  platform::TlsPeer peer{"127.0.0.1", true, {}};
  const std::string& sha = front_.Sha256(Cert::kTrusted);
  for (size_t i = 0; i < peer.sha256.size(); ++i) {
    peer.sha256[i] = static_cast<uint8_t>(std::stoi(sha.substr(2 * i, 2), nullptr, 16));
  }
  Error why = Error::kOk;
  auto tls = platform::StartTlsClient(peer, why);
  ASSERT_NE(tls, nullptr) << int(why);

  platform::TcpSocket client;
  ASSERT_EQ(client.Create(), Error::kOk);
  Error error = Error::kOk;
  ASSERT_EQ(client.Connect(Loopback(), port, 5000, error), platform::ConnectOutcome::kConnected);
  bool login_sent = false;
  std::string plain;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (plain.find("Authentication accepted") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline && tls->Failure() == Error::kOk) {
    if (tls->Established() && !login_sent) {
      // Before the Finished leaves: both go in one write.
      tls->Send("Action: Login\r\nUsername: u\r\nSecret: s\r\n\r\n");
      login_sent = true;
    }
    if (!tls->Ciphertext().empty()) {
      size_t sent = 0;
      bool nothing = false;
      ASSERT_EQ(SendAll(client, tls->Ciphertext().data(), tls->Ciphertext().size(), sent, nothing),
                Error::kOk);
      tls->Ciphertext().erase(0, sent);
    }
    bool ready = false;
    ASSERT_EQ(client.WaitReadable(50, ready), Error::kOk);
    if (!ready) continue;
    char buffer[4096];
    size_t n = 0;
    const Error rc = client.Receive(buffer, sizeof buffer, n);
    if (rc == Error::kWouldBlock) continue;
    ASSERT_TRUE(rc == Error::kOk && n > 0) << "the front closed";
    tls->Receive(std::string_view(buffer, n));
    plain += tls->Plaintext();
    tls->Plaintext().clear();
  }
  EXPECT_EQ(tls->Failure(), Error::kOk);
  EXPECT_NE(plain.find("Authentication accepted"), std::string::npos) << plain;
}

#ifdef _WIN32
// Once trusted, the CA is a root to the system's chain engine, which SChannel consults; the
// front's end takes it out of the store again, so the prefix does not gather one per run.
TEST(TlsFront, TrustCaMakesTheCaARootOfTheCurrentUser) {
  // By SHA-1: every run's CA has the same name.
  auto in_store = [](PCCERT_CONTEXT cert) {
    BYTE hash[20];
    DWORD size = sizeof hash;
    if (!::CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size)) {
      return false;
    }
    CRYPT_HASH_BLOB blob{size, hash};
    HCERTSTORE store =
        ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (!store) return false;
    PCCERT_CONTEXT found = ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                        CERT_FIND_SHA1_HASH, &blob, nullptr);
    if (found) ::CertFreeCertificateContext(found);
    ::CertCloseStore(store, 0);
    return found != nullptr;
  };
  PCCERT_CONTEXT ca = nullptr;
  {
    TlsFront front;
    std::string error;
    ASSERT_TRUE(front.Start(error)) << error;
    ASSERT_TRUE(front.TrustCa());
    const auto& der = front.CaDer();
    ca = ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                        static_cast<DWORD>(der.size()));
    ASSERT_NE(ca, nullptr);
    EXPECT_TRUE(in_store(ca));
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ASSERT_TRUE(
        ::CertGetCertificateChain(nullptr, ca, nullptr, nullptr, &para, 0, nullptr, &chain));
    EXPECT_EQ(chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_UNTRUSTED_ROOT, 0u)
        << std::hex << chain->TrustStatus.dwErrorStatus;
    ::CertFreeCertificateChain(chain);
  }
  EXPECT_FALSE(in_store(ca));
  ::CertFreeCertificateContext(ca);
}
#else
// The openssl client as the TLS peer: what reaches the exchange and back through each mode and
// certificate, with the CA trusted through TrustCa (the client reads SSL_CERT_FILE).
TEST_F(TlsFrontTest, OpensslClientThroughEachModeAndCertificate) {
  ASSERT_TRUE(front_.TrustCa());
  struct Case {
    Cert cert;
    Mode mode;
    int connects;
    bool logged_in;     // the login's reply came back
    bool said_goodbye;  // and the logoff's, on the last connection
  };
  const Case cases[] = {
      {Cert::kTrusted, Mode::kPass, 1, true, true},
      {Cert::kTrusted, Mode::kPieces, 1, true, true},
      {Cert::kTrusted, Mode::kCut, 2, true, true},  // the first is cut after the login
      {Cert::kWrongName, Mode::kPass, 1, false, false},
      {Cert::kSelfSigned, Mode::kPass, 1, false, false},
  };
  int accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cert " << int(c.cert) << " mode " << int(c.mode));
    const uint16_t port = front_.Route(exchange_.Port(), c.cert, c.mode);
    ASSERT_NE(port, 0);
    for (int i = 1; i <= c.connects; ++i) {
      const std::string command =
          "printf 'Action: Login\\r\\nUsername: u\\r\\nSecret: s\\r\\n\\r\\n"
          "Action: Logoff\\r\\n\\r\\n' | timeout 20 openssl s_client -quiet -connect 127.0.0.1:" +
          std::to_string(port) + " -verify_hostname localhost -verify_return_error 2>&1";
      FILE* pipe = ::popen(command.c_str(), "r");
      ASSERT_NE(pipe, nullptr);
      std::string out;
      char buffer[4096];
      for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
      ::pclose(pipe);
      const bool cut = c.mode == Mode::kCut && i == 1;
      EXPECT_EQ(out.find("Authentication accepted") != std::string::npos, c.logged_in) << out;
      EXPECT_EQ(out.find("Thanks for all the fish") != std::string::npos, c.said_goodbye && !cut)
          << out;
    }
    const int handshakes = c.logged_in ? c.connects : 0;
    EXPECT_EQ(front_.Handshakes(port), handshakes);
    EXPECT_EQ(front_.Connections(port), c.connects);
    accepted += handshakes;
    EXPECT_EQ(exchange_.Accepted(), accepted);  // only after a handshake
  }
}
#endif

}  // namespace
}  // namespace dorvex::test
