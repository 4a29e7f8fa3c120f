// The manager session over TLS, through the shipped add-in as the host holds it. The exchange's
// end of TLS is a separate process in front of the fake exchange, with certificates made for
// this run: a test CA this process trusts, a certificate from it, a self-signed one and one for
// another name. Every failure gives the value false with a record that names its reason, and
// nothing of the login ever reaches the exchange then.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "abi/host_fixture.h"
#include "support/tls_front.h"
#include "tools/fake_exchange/exchange.h"

namespace dorvex::abi_test {
namespace {

using fake::Exchange;
using hk::Record;
using hk::Variant;
using test::TlsFront;
using Cert = TlsFront::Cert;
using Mode = TlsFront::Mode;

constexpr uint16_t kRecordShown = 1003;  // shown to the user; the call itself succeeds

TlsFront* g_front = nullptr;

// One event per call, as a current Asterisk announces it (DialBegin).
fake::ExchangeSetup NewStyle() {
  fake::ExchangeSetup setup;
  setup.protocol.dial_style = fake::DialStyle::kNew;
  return setup;
}

std::u16string Utf16(const std::string& s) { return hk::FromUtf8(s); }

// The fingerprint as openssl prints it: upper case with a colon between the bytes.
std::string WithColons(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out += hex.substr(i, 2);
  }
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

class ShippedTls : public HostTest {
 protected:
  ShippedTls() : HostTest(DORVEX_SHIPPED_PATH) {}

  static void SetUpTestSuite() {
    static TlsFront front;
    std::string error;
    if (!front.Start(error)) {
      std::fprintf(stderr, "the TLS front did not start: %s\n", error.c_str());
      return;
    }
    if (!front.TrustCa()) {
      std::fprintf(stderr, "the test CA could not be trusted\n");
      return;
    }
    g_front = &front;
  }

  void SetUp() override {
    HostTest::SetUp();
    ASSERT_NE(nullptr, g_front) << "no TLS front";
  }

  // Initialises a component with `host` at `port`; the value it gave, and the time it took.
  bool Init(Record* r, const std::string& host, uint16_t port,
            std::chrono::milliseconds* took = nullptr) {
    const std::u16string texts[5] = {Utf16(host), Utf16(std::to_string(port)), u"test", u"test",
                                     u"102"};
    Variant params[5], ret;
    for (int i = 0; i < 5; ++i) hk::VariantSetText(&params[i], texts[i].c_str());
    hk::VariantEmpty(&ret);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(1, hk::CallAsFunc(r, 0, &ret, params, 5)) << host;
    if (took) {
      *took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    }
    EXPECT_EQ(hk::kVtBool, hk::TypeOf(ret));
    return ret.bVal == 1;
  }

  bool Originate(Record* r) {
    const std::u16string texts[3] = {u"102", u"89001234567", u"from-internal"};
    Variant params[3], ret;
    for (int i = 0; i < 3; ++i) hk::VariantSetText(&params[i], texts[i].c_str());
    hk::VariantEmpty(&ret);
    return hk::CallAsFunc(r, 1, &ret, params, 3) == 1;
  }

  static std::vector<std::string> Callers(const hk::Connection& conn) {
    std::vector<std::string> out;
    for (const auto& c : hk::ConnectionCallsOf(&conn, hk::CallKind::kExternalEvent)) {
      out.push_back(hk::ToUtf8(c.data));
    }
    return out;
  }

  // Rings `caller` and waits for the host to be told.
  bool RingAndSee(Exchange& exchange, const hk::Connection& conn, const std::string& caller) {
    exchange.Ring(caller, "102");
    return PumpUntil(
        [&] {
          const auto seen = Callers(conn);
          return !seen.empty() && seen.back() == caller;
        },
        5);
  }

  // The records the host was given, each shown without failing the call.
  static std::vector<std::string> Records(const hk::Connection& conn) {
    std::vector<std::string> out;
    for (const auto& c : hk::ConnectionCallsOf(&conn, hk::CallKind::kAddError)) {
      EXPECT_EQ(kRecordShown, c.code);
      out.push_back(hk::ToUtf8(c.text));
    }
    return out;
  }
};

TEST_F(ShippedTls, EachCertificateAndPinGivesItsOutcome) {
  struct Case {
    const char* what;
    Cert cert;
    std::string host;
    const char* reason;  // null: logs in
  };
  const std::string self = g_front->Sha256(Cert::kSelfSigned);
  const std::string trusted = g_front->Sha256(Cert::kTrusted);
  const Case cases[] = {
      {"trusted, by name", Cert::kTrusted, "tls://localhost", nullptr},
      {"trusted, by address", Cert::kTrusted, "tls://127.0.0.1", nullptr},
      {"self-signed, unpinned", Cert::kSelfSigned, "tls://localhost", "not trusted"},
      {"self-signed, pinned", Cert::kSelfSigned, "tls://localhost?sha256=" + self, nullptr},
      {"pinned in openssl's form, lower case", Cert::kSelfSigned,
       "tls://127.0.0.1?sha256=" + Lower(WithColons(self)), nullptr},
      {"another certificate's pin", Cert::kSelfSigned, "tls://localhost?sha256=" + trusted,
       "does not match the sha256 fingerprint"},
      {"a pin badly written", Cert::kSelfSigned, "tls://localhost?sha256=" + self.substr(1),
       "badly written"},
      {"a name the certificate is not for", Cert::kWrongName, "tls://localhost",
       "does not match the host name"},
      {"trusted, by IPv6 address", Cert::kTrusted, "tls://[::1]", nullptr},
      {"trusted, by IPv6 address without brackets", Cert::kTrusted, "tls://::1", nullptr},
      {"self-signed, unpinned, by IPv6 address", Cert::kSelfSigned, "tls://[::1]", "not trusted"},
      {"self-signed, pinned, by IPv6 address", Cert::kSelfSigned, "tls://[::1]?sha256=" + self,
       nullptr},
      {"another certificate's pin, by IPv6 address", Cert::kSelfSigned,
       "tls://[::1]?sha256=" + trusted, "does not match the sha256 fingerprint"},
      {"an IPv6 address the certificate is not for", Cert::kWrongName, "tls://[::1]",
       "does not match the host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exchange exchange(NewStyle());
    const uint16_t port = g_front->Route(exchange.Port(), c.cert, Mode::kPass);
    ASSERT_NE(0, port);
    hk::Connection* conn = AnotherConnection();
    Record* r = Attached(u"TMyClass", conn);
    ASSERT_NE(nullptr, r);
    const bool in = Init(r, c.host, port);
    const auto records = Records(*conn);
    if (!c.reason) {
      EXPECT_TRUE(in);
      EXPECT_TRUE(records.empty());
      EXPECT_TRUE(RingAndSee(exchange, *conn, "201"));
      EXPECT_TRUE(Originate(r));
      EXPECT_TRUE(exchange.WaitUntilReceived("Action: Originate"));
      EXPECT_EQ(1, g_front->Handshakes(port));
    } else {
      EXPECT_FALSE(in);
      ASSERT_EQ(1u, records.size());
      EXPECT_NE(std::string::npos, records[0].find(c.reason)) << records[0];
      // A client that checks the certificate once its handshake is done may have let the front
      // finish it; nothing of the session may follow.
      EXPECT_EQ(0, exchange.LoggedIn());
      EXPECT_EQ(std::string::npos, exchange.Received().find("Username")) << "the login went out";
      if (std::string(c.reason) == "badly written") {
        EXPECT_EQ(0, g_front->Connections(port)) << "nothing is opened for a bad pin";
      }
    }
    ExpectHostRules(*conn);
    Destroy(r);
  }
}

TEST_F(ShippedTls, APlainExchangeBehindATlsHostFailsWithinTheBounds) {
  Exchange exchange;  // greets in clear, as Asterisk's plain port does
  Record* r = Attached(u"TMyClass");
  std::chrono::milliseconds took{};
  EXPECT_FALSE(Init(r, "tls://127.0.0.1", exchange.Port(), &took));
  EXPECT_LT(took, std::chrono::milliseconds(1600));
  const auto records = Records(conn_);
  ASSERT_EQ(1u, records.size());
  EXPECT_NE(std::string::npos, records[0].find("handshake")) << records[0];
  EXPECT_EQ(0, exchange.LoggedIn());
  EXPECT_EQ(std::string::npos, exchange.Received().find("Secret")) << "the login went in clear";
}

// Faults of the line over TLS: each one ends the session, the component is back at once with a
// new handshake, and what comes after is raised as before.
TEST_F(ShippedTls, DropsAndCutRecordsOverTlsComeBackWithANewHandshake) {
  struct Case {
    const char* what;
    Mode mode;
    bool close_from_exchange;  // the exchange ends the session: the front sends close_notify
  };
  const Case cases[] = {
      {"close_notify", Mode::kPass, true},
      {"a reset in the middle of a record", Mode::kCut, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exchange exchange(NewStyle());
    const uint16_t port = g_front->Route(exchange.Port(), Cert::kTrusted, c.mode);
    hk::Connection* conn = AnotherConnection();
    Record* r = Attached(u"TMyClass", conn);
    ASSERT_TRUE(Init(r, "tls://localhost", port));
    if (c.close_from_exchange) {
      exchange.EndSessions(false);
    } else {
      // The record of this call is cut in half, then the line is reset.
      exchange.Ring("201", "102");
    }
    EXPECT_TRUE(PumpUntil([&] { return exchange.LoggedIn() == 2; }, 5));
    EXPECT_EQ(2, g_front->Handshakes(port));
    EXPECT_TRUE(RingAndSee(exchange, *conn, "202"));
    EXPECT_EQ(std::vector<std::string>{"202"}, Callers(*conn)) << "a cut record raised nothing";
    EXPECT_TRUE(Records(*conn).empty());
    ExpectHostRules(*conn);
    Destroy(r);
  }
}

TEST_F(ShippedTls, RecordsInPiecesOfAFewBytesGiveTheSameCalls) {
  Exchange exchange(NewStyle());
  const uint16_t port = g_front->Route(exchange.Port(), Cert::kTrusted, Mode::kPieces);
  Record* r = Attached(u"TMyClass");
  ASSERT_TRUE(Init(r, "tls://localhost", port));
  const std::vector<std::string> callers = {"301", "302", "303"};
  for (const std::string& caller : callers) exchange.Ring(caller, "102");
  EXPECT_TRUE(PumpUntil([&] { return Callers(conn_).size() >= callers.size(); }, 10));
  hk::PumpMessages(200, nullptr);
  EXPECT_EQ(callers, Callers(conn_));
  EXPECT_TRUE(Originate(r));
  EXPECT_TRUE(exchange.WaitUntilReceived("Action: Originate"));
  EXPECT_EQ(1, exchange.LoggedIn());
}

}  // namespace
}  // namespace dorvex::abi_test
