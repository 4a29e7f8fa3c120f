#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "telephony/ExchangeAddress.h"

namespace dorvex {
namespace {

constexpr char16_t kBare[] = u"00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
constexpr char16_t kColons[] =
    u"00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:"
    u"00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff";

std::array<uint8_t, 32> Expected() {
  std::array<uint8_t, 32> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i % 16) * 0x11);
  return bytes;
}

TEST(ExchangeAddress, PlainTextIsTakenAsItIs) {
  for (const std::u16string text : {u"pbx.local", u"127.0.0.1", u"", u" tls://x", u"tls:/x",
                                    u"tls//x?sha256=1", u"pbx?sha256=zz"}) {
    ExchangeAddress a;
    ASSERT_TRUE(ParseExchangeAddress(text, a));
    EXPECT_FALSE(a.tls);
    EXPECT_FALSE(a.pinned);
    EXPECT_EQ(text, a.host);
  }
}

TEST(ExchangeAddress, TlsWithAndWithoutAPin) {
  struct Case {
    std::u16string text, host;
    bool pinned;
  };
  const Case cases[] = {
      {u"tls://pbx.local", u"pbx.local", false},
      {u"TLS://10.0.0.5", u"10.0.0.5", false},
      {u"tls://pbx?sha256=" + std::u16string(kBare), u"pbx", true},
      {u"tls://pbx?SHA256=" + std::u16string(kColons), u"pbx", true},
  };
  for (const Case& c : cases) {
    ExchangeAddress a;
    ASSERT_TRUE(ParseExchangeAddress(c.text, a));
    EXPECT_TRUE(a.tls);
    EXPECT_EQ(c.host, a.host);
    EXPECT_EQ(c.pinned, a.pinned);
    if (c.pinned) {
      EXPECT_EQ(Expected(), a.sha256);
    }
  }
}

// The host texts an IPv6 exchange is given by: bare or in brackets, plain or over TLS; the
// brackets go, anything else around the address stays for the lookup to refuse.
TEST(ExchangeAddress, Ipv6LiteralsBareOrInBrackets) {
  struct Case {
    std::u16string text, host;
    bool tls, pinned;
  };
  const std::u16string pin = u"?sha256=" + std::u16string(kBare);
  const Case cases[] = {
      {u"::1", u"::1", false, false},
      {u"[::1]", u"::1", false, false},
      {u"[fd00::2]", u"fd00::2", false, false},
      {u"fe80::1:2", u"fe80::1:2", false, false},
      {u"[::ffff:127.0.0.1]", u"::ffff:127.0.0.1", false, false},
      {u"tls://[::1]", u"::1", true, false},
      {u"tls://::1", u"::1", true, false},
      {u"tls://[::1]" + pin, u"::1", true, true},
      {u"tls://::1" + pin, u"::1", true, true},
      {u"[::1", u"[::1", false, false},
      {u"::1]", u"::1]", false, false},
      {u"[::1]:5038", u"[::1]:5038", false, false},
      {u"[]", u"", false, false},
      {u"tls://[::1]x", u"[::1]x", true, false},
  };
  for (const Case& c : cases) {
    ExchangeAddress a;
    ASSERT_TRUE(ParseExchangeAddress(c.text, a)) << ToUtf8(c.text);
    EXPECT_EQ(c.host, a.host) << ToUtf8(c.text);
    EXPECT_EQ(c.tls, a.tls) << ToUtf8(c.text);
    EXPECT_EQ(c.pinned, a.pinned) << ToUtf8(c.text);
    if (c.pinned) {
      EXPECT_EQ(Expected(), a.sha256);
    }
  }
  ExchangeAddress a;
  EXPECT_FALSE(ParseExchangeAddress(u"tls://[::1]?sha256=00", a));
}

TEST(ExchangeAddress, BadlyWrittenPinsAreRefused) {
  const std::u16string bare(kBare), colons(kColons);
  const std::u16string pins[] = {
      u"",
      bare.substr(1),                                 // 63 digits
      bare + u"0",                                    // 65
      u"g" + bare.substr(1),                          // not hex
      colons.substr(0, 2) + u"-" + colons.substr(3),  // another separator
      bare.substr(0, 2) + u":" + bare.substr(2, 61),  // colons only in places
      colons + u":",
  };
  for (const std::u16string& pin : pins) {
    ExchangeAddress a;
    EXPECT_FALSE(ParseExchangeAddress(u"tls://pbx?sha256=" + pin, a)) << pin.size();
    EXPECT_FALSE(a.pinned);
  }
  ExchangeAddress a;
  EXPECT_FALSE(ParseExchangeAddress(u"tls://pbx?md5=" + bare, a));
  EXPECT_FALSE(ParseExchangeAddress(u"tls://pbx?", a));
}

}  // namespace
}  // namespace dorvex
