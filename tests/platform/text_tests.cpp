/*
 * Checks that text survives the trip from UTF-16 to UTF-8 and back, that ill-formed input on
 * either side turns into U+FFFD, and that names are equal only when case and length agree too.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/names.h"

using dorvex::FromUtf8;
using dorvex::ToUtf8;

TEST(Text, RoundTripsEveryPlane) {
  // Covers one to four UTF-8 bytes per character: ASCII, Cyrillic, U+20AC, and U+1F4DE, which is a
  // surrogate pair in UTF-16.
  const std::u16string samples[] = {
      u"",       u"ExternalEvent", u"Инициализировать",
      u"\u20AC", u"\U0001F4DE x",  u"Event: Newchannel\r\nCallerIDName: Иван \U0001F4DE Petrov"};
  for (const auto& s : samples) {
    EXPECT_EQ(FromUtf8(ToUtf8(s)), s);
  }
  EXPECT_EQ(ToUtf8(u"Оригинация"),
            "\xD0\x9E\xD1\x80\xD0\xB8\xD0\xB3\xD0\xB8\xD0\xBD\xD0\xB0\xD1\x86\xD0\xB8\xD1\x8F");
}

TEST(Text, IllFormedInputBecomesReplacementCharacter) {
  // Some literals are split because a hex escape would otherwise take the following b, c or d as
  // further digits.
  struct Case {
    std::string utf8;
    std::u16string expected;
  } cases[] = {
      {"a\xFF"
       "b",
       u"a\uFFFDb"},
      {"\xC3", u"\uFFFD"},                      // truncated sequence
      {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},  // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      // ASCII runs on either side of a character and of a broken one
      {"ab\xD0\x98"
       "cd\xE2\x82",
       u"ab\u0418cd\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(FromUtf8(c.utf8), c.expected) << c.utf8;
  EXPECT_EQ(ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");  // lone surrogate
}

TEST(Names, AreCaseSensitiveAndWhole) {
  using dorvex::platform::NamesEqual;
  EXPECT_TRUE(NamesEqual(u"Originate", u"Originate"));
  EXPECT_TRUE(NamesEqual(u"Оригинация", u"Оригинация"));
  EXPECT_TRUE(NamesEqual(u"", u""));
  EXPECT_FALSE(NamesEqual(u"Originate", u"originate"));
  EXPECT_FALSE(NamesEqual(u"Оригинация", u"оригинация"));
  EXPECT_FALSE(NamesEqual(u"Originate", u"Originat"));
  EXPECT_FALSE(NamesEqual(u"Originate", u"Originate "));
  EXPECT_FALSE(NamesEqual(u"ExternalEvent", u"Originate"));
}
