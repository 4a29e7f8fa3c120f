// The TLS policy both engines follow, on its own: what the host is, which alternative-name
// entries match it, the pin, and the checks before any engine is asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tls_common.h"
#include "support/error_printing.h"

namespace dorvex::platform {
namespace {

TEST(TlsPolicy, TheHostIsANameOrALiteralOfEitherFamily) {
  struct Case {
    const char* host;
    HostKind kind;
  };
  const Case cases[] = {
      {"pbx.example.com", HostKind::kName}, {"localhost", HostKind::kName},
      {"192.0.2.1", HostKind::kIpv4},       {"::1", HostKind::kIpv6},
      {"fd00::2", HostKind::kIpv6},         {"::ffff:192.0.2.1", HostKind::kIpv6},
      {"[::1]", HostKind::kName},  // the brackets are gone before a host gets here
      {"192.0.2", HostKind::kName},         {"", HostKind::kName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const CheckedHost h = IdentifyHost(c.host);
    EXPECT_EQ(h.kind, c.kind);
    EXPECT_EQ(h.SendsServerName(), c.kind == HostKind::kName) << "SNI for names only";
  }
}

TEST(TlsPolicy, AnAddressEntryMatchesOnlyTheSameAddressOfTheSameFamily) {
  const std::vector<uint8_t> v4 = {192, 0, 2, 1};
  const std::vector<uint8_t> loopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  struct Case {
    const char* host;
    const std::vector<uint8_t>* entry;
    bool matches;
  };
  const Case cases[] = {
      {"192.0.2.1", &v4, true},         {"192.0.2.2", &v4, false},
      {"::1", &loopback6, true},        {"::2", &loopback6, false},
      {"::ffff:192.0.2.1", &v4, false},  // the entry says IPv4, the host IPv6
      {"192.0.2.1", &mapped, false},    {"::ffff:192.0.2.1", &mapped, true},
      {"pbx.example.com", &v4, false},  // a name is matched by the name check, never here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(AddressMatches(IdentifyHost(c.host), c.entry->data(), c.entry->size()), c.matches);
  }
}

TEST(TlsPolicy, APinMatchesOnlyItsOwnDigest) {
  TlsPeer peer{"pbx", true, {}};
  for (size_t i = 0; i < peer.sha256.size(); ++i) peer.sha256[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> digest(peer.sha256.begin(), peer.sha256.end());
  EXPECT_TRUE(PinMatches(peer, digest.data(), digest.size()));
  EXPECT_FALSE(PinMatches(peer, digest.data(), digest.size() - 1)) << "a shorter digest";
  digest.back() ^= 1;
  EXPECT_FALSE(PinMatches(peer, digest.data(), digest.size())) << "one bit off";
  digest.back() ^= 1;
  peer.pinned = false;
  EXPECT_FALSE(PinMatches(peer, digest.data(), digest.size())) << "no pin, no match";
  EXPECT_EQ(NoCertificateFailure(TlsPeer{"pbx", true, {}}), Error::kTlsPinMismatch);
  EXPECT_EQ(NoCertificateFailure(TlsPeer{"pbx", false, {}}), Error::kTlsUntrusted);
}

// Without a pin the name is all that is checked: one that would switch the check off starts no
// session, on either engine. With a pin the name does not matter.
TEST(TlsPolicy, AHostThatCannotBeCheckedStartsNoSession) {
  if (!TlsEngineAvailable()) GTEST_SKIP() << "no TLS library here";
  for (const std::string& host : {std::string(), std::string("localhost\0evil", 14)}) {
    Error why = Error::kOk;
    EXPECT_EQ(StartTlsClient(TlsPeer{host, false, {}}, why), nullptr);
    EXPECT_EQ(why, Error::kTlsNameMismatch);
    auto pinned = StartTlsClient(TlsPeer{host, true, {}}, why);
    ASSERT_NE(pinned, nullptr);
    EXPECT_EQ(why, Error::kOk);
    EXPECT_FALSE(pinned->Ciphertext().empty()) << "the ClientHello";
  }
}

// Before the handshake is over nothing is encrypted, and bytes that are not TLS end the
// session with a handshake failure that later bytes do not change.
TEST(TlsPolicy, TheGuardsHoldOnEitherEngine) {
  if (!TlsEngineAvailable()) GTEST_SKIP() << "no TLS library here";
  Error why = Error::kOk;
  auto client = StartTlsClient(TlsPeer{"localhost", false, {}}, why);
  ASSERT_NE(client, nullptr);
  client->Ciphertext().clear();
  client->Send("Action: Login\r\n\r\n");
  EXPECT_EQ(client->Ciphertext(), "") << "nothing is sent before the handshake";
  client->Receive("Asterisk Call Manager/5.0.2\r\n");
  EXPECT_EQ(client->Failure(), Error::kTlsHandshake);
  EXPECT_FALSE(client->Established());
  client->Ciphertext().clear();
  client->Receive(std::string("\x16\x03\x03\x00\x01\x00", 6));
  client->Send("Action: Login\r\n\r\n");
  EXPECT_EQ(client->Failure(), Error::kTlsHandshake) << "the failure is kept";
  EXPECT_EQ(client->Ciphertext(), "");
  EXPECT_EQ(client->Plaintext(), "");
}

}  // namespace
}  // namespace dorvex::platform
