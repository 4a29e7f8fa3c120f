// The framing rules of the manager connection, fed bytes directly.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "telephony/LineBuffer.h"

namespace dorvex {
namespace {

constexpr size_t kMax = LineBuffer::kMaxLineBytes;

// What the buffer yields until it has nothing complete: lines, "<too long>" for the error.
std::vector<std::u16string> Drain(LineBuffer& buffer) {
  std::vector<std::u16string> out;
  for (;;) {
    std::u16string line;
    switch (buffer.TakeLine(line)) {
      case LineBuffer::Take::kLine:
        out.push_back(line);
        break;
      case LineBuffer::Take::kTooLong:
        out.push_back(u"<too long>");
        break;
      case LineBuffer::Take::kNone:
        return out;
    }
  }
}

std::vector<std::u16string> Feed(const std::string& bytes) {
  LineBuffer buffer;
  buffer.Append(bytes.data(), bytes.size());
  return Drain(buffer);
}

using Lines = std::vector<std::u16string>;

TEST(LineBufferFraming, TerminatorsAndBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    Lines lines;
  };
  const Case cases[] = {
      {"CR LF", "abc\r\n", {u"abc"}},
      {"bare LF", "abc\n", {u"abc"}},
      {"only one CR dropped", "abc\r\r\n", {u"abc\r"}},
      {"CR inside a line stays", "a\rb\n", {u"a\rb"}},
      {"empty lines", "\n\r\n", {u"", u""}},
      {"no LF yet", "abc\r", {}},
      {"two lines, the tail kept", "one\r\ntwo\npart", {u"one", u"two"}},
      {"bytes above 7F read as ?", std::string("a\x80z\xFF\xD0\x96\n"), {u"a?z???"}},
      {"control bytes pass", std::string("\x00\x01\x7F\n", 4), {std::u16string(u"\0\x01\x7F", 3)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Feed(c.bytes), c.lines) << c.name;
  }
}

TEST(LineBufferFraming, ArbitrarySplitsGiveTheSameLines) {
  std::string stream;
  Lines expected;
  for (int i = 0; i < 3000; ++i) {
    std::string text = "Event: Dial " + std::to_string(i) + std::string(i % 97, 'x');
    stream += text + (i % 3 == 0 ? "\n" : "\r\n");
    expected.emplace_back(text.begin(), text.end());
  }
  std::mt19937 random(12345);
  for (size_t max_chunk : {size_t{1}, size_t{7}, size_t{1500}, size_t{70000}}) {
    LineBuffer buffer;
    Lines got;
    size_t at = 0;
    while (at < stream.size()) {
      size_t n = std::min(stream.size() - at, 1 + random() % max_chunk);
      buffer.Append(stream.data() + at, n);
      at += n;
      Lines part = Drain(buffer);
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, expected) << "chunks up to " << max_chunk;
    EXPECT_TRUE(buffer.Empty());
  }
}

TEST(LineBufferLimit, SixteenKiBBeforeTheLfIsTheMost) {
  struct Case {
    const char* name;
    std::string line;  // with its terminator
    bool accepted;
  };
  const Case cases[] = {
      {"16384 bytes", std::string(kMax, 'x') + "\n", true},
      {"16383 bytes and CR", std::string(kMax - 1, 'x') + "\r\n", true},
      {"16384 bytes and CR", std::string(kMax, 'x') + "\r\n", false},
      {"16385 bytes", std::string(kMax + 1, 'x') + "\n", false},
      {"a megabyte", std::string(1 << 20, 'x') + "\r\n", false},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1000}, c.line.size()}) {  // arriving piecemeal or at once
      LineBuffer buffer;
      const std::string stream = "before\r\n" + c.line + "after\r\n";
      for (size_t at = 0; at < stream.size(); at += chunk) {
        buffer.Append(stream.data() + at, std::min(chunk, stream.size() - at));
      }
      Lines got = Drain(buffer);
      ASSERT_EQ(got.size(), 3u) << c.name;
      EXPECT_EQ(got[0], u"before");
      if (c.accepted) {
        EXPECT_EQ(got[1].size(), c.line.find_first_of("\r\n")) << c.name;
        EXPECT_EQ(got[1].find_first_not_of(u'x'), std::u16string::npos) << c.name;
      } else {
        EXPECT_EQ(got[1], u"<too long>") << c.name;
      }
      EXPECT_EQ(got[2], u"after") << c.name;
    }
  }
}

TEST(LineBufferLimit, FloodWithoutLfStaysBoundedAndRecoversAfterTheNextLf) {
  LineBuffer buffer;
  buffer.Append("first\r\n", 7);
  const std::string chunk(64 * 1024, 'x');
  // 8 MiB without an LF, read once in the middle of it.
  for (int i = 0; i < 128; ++i) {
    buffer.Append(chunk.data(), chunk.size());
    EXPECT_LE(buffer.BufferedBytes(), 7 + kMax + 1);
    if (i == 3) {
      EXPECT_TRUE(buffer.Ready());
      EXPECT_EQ(Drain(buffer), (Lines{u"first", u"<too long>"}));
      EXPECT_FALSE(buffer.Ready());
    }
  }
  EXPECT_EQ(buffer.BufferedBytes(), 0u);  // the rest of the long line is dropped as it comes
  EXPECT_LE(buffer.Capacity(), 256u * 1024);
  const std::string end = "still the long line\r\nnext\r\n";
  buffer.Append(end.data(), end.size());
  EXPECT_EQ(Drain(buffer), (Lines{u"next"}));
}

TEST(LineBufferLimit, FloodWhoseLfArrivesBeforeTheReadIsReportedOnce) {
  LineBuffer buffer;
  const std::string chunk(10000, 'x');
  for (int i = 0; i < 50; ++i) buffer.Append(chunk.data(), chunk.size());
  EXPECT_LE(buffer.BufferedBytes(), kMax + 1);
  EXPECT_TRUE(buffer.Ready());
  EXPECT_FALSE(buffer.HasCompleteLine());
  const std::string end = "tail\r\nok\r\n";
  buffer.Append(end.data(), end.size());
  EXPECT_EQ(Drain(buffer), (Lines{u"<too long>", u"ok"}));
}

TEST(LineBufferState, ReadyEmptyAndClear) {
  LineBuffer buffer;
  EXPECT_TRUE(buffer.Empty());
  EXPECT_FALSE(buffer.Ready());
  buffer.Append("par", 3);
  EXPECT_FALSE(buffer.Empty());
  EXPECT_FALSE(buffer.Ready());
  EXPECT_FALSE(buffer.HasCompleteLine());
  buffer.Append("t\n", 2);
  EXPECT_TRUE(buffer.Ready());
  EXPECT_TRUE(buffer.HasCompleteLine());
  EXPECT_EQ(buffer.BufferedBytes(), 5u);

  // Clear also forgets a long line being skipped.
  const std::string flood(kMax + 10, 'x');
  buffer.Append(flood.data(), flood.size());
  EXPECT_EQ(Drain(buffer), (Lines{u"part", u"<too long>"}));
  buffer.Clear();
  EXPECT_TRUE(buffer.Empty());
  buffer.Append("fresh\n", 6);
  EXPECT_EQ(Drain(buffer), (Lines{u"fresh"}));
}

}  // namespace
}  // namespace dorvex
