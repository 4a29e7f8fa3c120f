#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "telephony/MatchesPattern.h"

namespace {

struct SearchCase {
  const char16_t* input;
  const char16_t* pattern;
  bool expected;
};

std::string Describe(const SearchCase& c) {
  return "MatchesPattern(\"" + dorvex::ToUtf8(c.input) + "\", \"" + dorvex::ToUtf8(c.pattern) +
         "\")";
}

const SearchCase kSearches[] = {
    // The login reply, anywhere in the line, letter case included.
    {u"Message: Authentication accepted", u"Authentication accepted", true},
    {u"Authentication accepted", u"Authentication accepted", true},
    {u"Message: authentication accepted", u"Authentication accepted", false},
    {u"Message: Authentication failed", u"Authentication accepted", false},
    {u"", u"Authentication accepted", false},
    // The configured number against a destination peer.
    {u"102", u"102", true},
    {u"102", u"10", true},
    {u"102", u"103", false},
    {u"5102@ctx", u"102", true},
    {u"", u"102", false},
    // Field names of the dial blocks.
    {u"Destination: SIP/102-00000002", u"Destination:", true},
    {u"destination: SIP/102-00000002", u"Destination:", false},
    {u"Channel: SIP/101-00000001", u"Channel:", true},
    // A configured number is a regular expression.
    {u"102", u"^10", true},
    {u"5102", u"^10", false},
    {u"102", u"1.2", true},
    {u"1x2", u"1\\.2", false},
    {u"102", u"^(101|102)$", true},
    {u"1023", u"^(101|102)$", false},
    // A match of zero length does not count, but the engine still looks for a longer one.
    {u"bbb", u"a*", false},
    {u"aa", u"a*", true},
    {u"baa", u"a*", true},
    {u"abc", u"^", false},
    {u"abc", u"x?", false},
    // UTF-8 mode: one character is one code point, not one byte.
    {u"Звонок от Иванова", u"Иванов", true},
    {u"Звонок от иванова", u"Иванов", false},
    {u"Ж", u"^.$", true},
    {u"Ж", u"^..$", false},
    {u"\U0001F4DE 102", u"^.\\s102$", true},
    // A lone surrogate is converted to U+FFFD and searched as such.
    {u"1\xD800"
     u"2",
     u"1\uFFFD2", true},
};

TEST(MatchesPatternTest, SearchesAnywhereCaseSensitivelyWithoutEmptyMatches) {
  for (const SearchCase& c : kSearches) {
    EXPECT_EQ(MatchesPattern(c.input, c.pattern), c.expected) << Describe(c);
  }
}

TEST(MatchesPatternTest, EmptyOrInvalidPatternThrowsWithMessage) {
  struct BadPattern {
    const char16_t* pattern;
    const char* inMessage;
  };
  const BadPattern bad[] = {
      {u"", "mpty"},     {u"(102", "(102"}, {u"[0-9", "[0-9"},
      {u"*102", "*102"}, {u"10\\", "10\\"}, {u"Иван(", "Иван("},
  };
  for (const BadPattern& b : bad) {
    try {
      MatchesPattern(u"102", b.pattern);
      ADD_FAILURE() << "no error for pattern \"" << dorvex::ToUtf8(b.pattern) << "\"";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(b.inMessage), std::string::npos)
          << "pattern \"" << dorvex::ToUtf8(b.pattern) << "\": " << e.what();
    }
  }
  // The failure names the engine's reason, not just the pattern.
  try {
    MatchesPattern(u"102", u"(102");
    ADD_FAILURE() << "no error for \"(102\"";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("missing closing parenthesis"), std::string::npos)
        << e.what();
  }
  // A failed compile leaves nothing behind: the next valid pattern works.
  EXPECT_TRUE(MatchesPattern(u"102", u"102"));
}

TEST(MatchesPatternTest, SearchTheEngineGivesUpOnThrows) {
  // Catastrophic backtracking runs into the engine's match limit, which is an error, not "no".
  const std::u16string input = std::u16string(40, u'a') + u"b";
  EXPECT_THROW(MatchesPattern(input, u"^(a+)+$"), dorvex::PatternError);
}

TEST(MatchesPatternTest, CachedPatternsGiveTheSameResultsAsFreshOnes) {
  // More distinct patterns than any small cache holds, searched in alternating orders, so that
  // hits, misses and evictions all happen. Each result must equal the first (uncached) answer.
  std::vector<std::u16string> patterns;
  for (int i = 0; i < 20; ++i) patterns.push_back(u"^1" + std::u16string(1, u'0' + i % 10) + u"+");
  patterns.push_back(u"Destination:");
  patterns.push_back(u"CallerID:");
  patterns.push_back(u"a*");
  ASSERT_EQ(patterns.size(), 23u);  // the strides below are coprime to it
  const std::vector<std::u16string> inputs = {u"100",  u"1999",  u"Destination: SIP/102",
                                              u"bbb",  u"aa",    u"CallerID: 101",
                                              u"1555", u"21000", u""};
  std::vector<std::vector<bool>> first(patterns.size());
  for (size_t p = 0; p < patterns.size(); ++p) {
    for (const auto& in : inputs) first[p].push_back(MatchesPattern(in, patterns[p]));
  }
  // Spot-check that the reference answers are real answers, not all alike.
  EXPECT_TRUE(first[0][0]);    // ^10+ in 100
  EXPECT_FALSE(first[0][1]);   // ^10+ in 1999
  EXPECT_TRUE(first[9][1]);    // ^19+ in 1999
  EXPECT_TRUE(first[20][2]);   // Destination:
  EXPECT_FALSE(first[22][3]);  // a* in bbb
  EXPECT_TRUE(first[22][4]);   // a* in aa
  // Forward, backward and in strides coprime to the count: every pattern, in changing company.
  for (size_t stride : {1, 22, 7, 5}) {
    for (size_t k = 0; k < 3 * patterns.size(); ++k) {
      const size_t p = (k * stride) % patterns.size();
      for (size_t i = 0; i < inputs.size(); ++i) {
        ASSERT_EQ(MatchesPattern(inputs[i], patterns[p]), first[p][i])
            << "pattern " << dorvex::ToUtf8(patterns[p]) << " input " << dorvex::ToUtf8(inputs[i]);
      }
    }
  }
  // Two patterns in strict alternation, a dial reader's rhythm (field name, then the number).
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(MatchesPattern(u"Destination: SIP/102-1", u"Destination:"));
    ASSERT_FALSE(MatchesPattern(u"Destination: SIP/102-1", u"103"));
    ASSERT_TRUE(MatchesPattern(u"102", u"10"));
  }
}

TEST(MatchesPatternTest, ThreadsSearchingAtOnceGetTheirOwnAnswers) {
  // A session has one thread, but nothing stops a second component on another host thread.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      const char16_t digit = static_cast<char16_t>(u'1' + t);
      const std::u16string own = {u'^', digit, u'0', u'+', u'$'};
      const std::u16string hit = {digit, u'0', u'0', u'0'};
      const std::u16string miss = {u'x', digit, u'0', u'0', u'0'};
      for (int i = 0; i < 2000; ++i) {
        if (!MatchesPattern(hit, own)) ++wrong;
        if (MatchesPattern(miss, own)) ++wrong;
        if (!MatchesPattern(u"Destination: SIP/102", u"Destination:")) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
