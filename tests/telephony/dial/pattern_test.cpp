// The session's compiled extension pattern: it answers as a search of the same pattern always
// has for manager text, and an empty or broken pattern, or a search the engine gives up on,
// matches nothing.
#include "telephony/Pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using dorvex::Pattern;

TEST(PatternTest, SearchesManagerTextAnywhereCaseSensitivelyWithoutEmptyMatches) {
  struct Case {
    const char16_t* pattern;
    std::string text;
    bool expected;
  };
  const Case cases[] = {
      {u"102", "PJSIP/102-00000001", true},
      {u"10", "SIP/102-1", true},
      {u"103", "PJSIP/102-00000001", false},
      {u"^PJSIP/10[12]-", "PJSIP/102-00000001", true},
      {u"^10", "SIP/102", false},
      {u"^(101|102)$", "102", true},
      {u"^(101|102)$", "1023", false},
      {u"102", "5102@ctx", true},
      {u"1.2", "102", true},  // the configured number is a regular expression
      {u"1\\.2", "1x2", false},
      // A match of zero length does not count, but the engine still looks for a longer one.
      {u"a*", "bbb", false},
      {u"a*", "baa", true},
      {u"a*", "aa", true},
      {u"^", "abc", false},
      {u"x?", "abc", false},
      {u"Abc", "abc", false},
      {u"102", "", false},
      // A byte above 7F in manager text reads as '?', one character.
      {u"^1.2$",
       "1\xC3"
       "2",
       true},
      {u"^1\\?2$",
       "1\xFF"
       "2",
       true},
      // A Cyrillic pattern is searched in UTF-8 mode: it can only meet '?'.
      {u"Иванов", "Ivanov", false},
  };
  for (const Case& c : cases) {
    const Pattern p(c.pattern);
    ASSERT_TRUE(p.Valid());
    EXPECT_EQ(p.Matches(c.text), c.expected) << c.text;
    EXPECT_EQ(p.Matches(c.text), c.expected) << "the same again: " << c.text;
  }
}

TEST(PatternTest, AnEmptyOrBrokenPatternMatchesNothing) {
  for (const char16_t* text : {u"", u"(102", u"[0-9", u"*102", u"10\\"}) {
    const Pattern p(text);
    EXPECT_FALSE(p.Valid());
    for (const char* input : {"102", "", "(102", "*102"}) EXPECT_FALSE(p.Matches(input));
  }
  EXPECT_FALSE(Pattern().Matches("102"));
}

TEST(PatternTest, ASearchTheEngineGivesUpOnIsNoMatch) {
  const Pattern p(u"^(a+)+$");
  EXPECT_FALSE(p.Matches(std::string(40, 'a') + "b"));
  EXPECT_TRUE(p.Matches("aaa"));  // and the pattern still works afterwards
}

TEST(PatternTest, MovedPatternsKeepTheirAnswers) {
  Pattern a(u"102");
  Pattern b(std::move(a));
  EXPECT_TRUE(b.Matches("PJSIP/102"));
  EXPECT_FALSE(a.Matches("PJSIP/102"));  // NOLINT: a moved-from pattern matches nothing
  Pattern c(u"103");
  c = std::move(b);
  EXPECT_TRUE(c.Matches("PJSIP/102"));
  EXPECT_FALSE(c.Matches("PJSIP/103"));
}

}  // namespace
