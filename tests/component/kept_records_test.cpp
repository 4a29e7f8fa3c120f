// The records the component keeps between sessions: one cap over all of them, and one overflow
// marker counting every record dropped, by a session or by the component.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component/KeptRecords.h"
#include "support/journal_json.h"

namespace dorvex {
namespace {

// `count` records numbered from `first`, with the braces, commas and escapes a name may bring.
std::string Session(int first, int count, uint64_t dropped = 0) {
  std::string out = "[";
  if (dropped) out += "{\"event\":\"overflow\",\"dropped\":" + std::to_string(dropped) + "}";
  for (int i = first; i < first + count; ++i) {
    if (out.size() > 1) out += ',';
    out += "{\"call\":\"" + std::to_string(i) +
           "\",\"event\":\"ended\",\"name\":\"a},{\\\"b\\\\\",\"cause\":16}";
  }
  return out + "]";
}

struct Taken {
  uint64_t dropped = 0;
  std::vector<std::string> calls;
};

Taken Parse(const std::string& json) {
  std::vector<test::JsonRecord> records;
  std::string error;
  EXPECT_TRUE(test::ParseJsonRecords(json, records, &error))
      << error << ": " << json.substr(0, 200);
  Taken taken;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].at("event") == "overflow") {
      EXPECT_EQ(i, 0u) << "the marker leads";
      taken.dropped = std::stoull(records[i].at("dropped"));
      continue;
    }
    EXPECT_EQ(records[i].at("name"), "a},{\"b\\");
    taken.calls.push_back(records[i].at("call"));
  }
  return taken;
}

TEST(KeptRecords, SessionsAreKeptInOrderUnderOneCapWithOneMarkerCountingEveryDrop) {
  constexpr int kCap = static_cast<int>(KeptRecords::kMaxRecords);
  struct Case {
    const char* what;
    std::vector<std::string> sessions;
    uint64_t dropped;
    int first;  // the oldest call left; the newest is always the last one added
    int last;
  };
  const Case cases[] = {
      {"nothing", {"[]", "[]"}, 0, 0, -1},
      {"two sessions under the cap", {Session(0, 3), Session(3, 2)}, 0, 0, 4},
      {"exactly the cap", {Session(0, kCap - 1), Session(kCap - 1, 1)}, 0, 0, kCap - 1},
      {"past the cap by one", {Session(0, kCap), Session(kCap, 1)}, 1, 1, kCap},
      {"sessions that each dropped some, and more dropped here",
       {Session(0, kCap, 7), Session(kCap, 3000, 2), Session(kCap + 3000, kCap, 5)},
       7 + 2 + 5 + 3000 + kCap,
       kCap + 3000,
       2 * kCap + 2999},
      {"a marker alone", {Session(0, 0, 4), "[]"}, 4, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeptRecords kept;
    for (const std::string& session : c.sessions) kept.Add(session);
    const Taken taken = Parse(kept.Take());
    EXPECT_EQ(taken.dropped, c.dropped);
    ASSERT_EQ(taken.calls.size(), static_cast<size_t>(c.last - c.first + 1));
    EXPECT_LE(taken.calls.size(), KeptRecords::kMaxRecords);
    for (size_t i = 0; i < taken.calls.size(); ++i)
      ASSERT_EQ(taken.calls[i], std::to_string(c.first + static_cast<int>(i)));
    EXPECT_TRUE(kept.Empty());
    EXPECT_EQ(kept.Take(), "[]");
  }
}

TEST(KeptRecords, WhatWasTakenAndAddedBackComesOutTheSame) {
  // The host had no memory for the text: the records wait on, marker and all.
  KeptRecords kept;
  kept.Add(Session(0, 5, 3));
  const std::string first = kept.Take();
  kept.Add(first);
  EXPECT_EQ(kept.Take(), first);
  EXPECT_EQ(first, Session(0, 5, 3));  // a session's own array comes out byte for byte
}

}  // namespace
}  // namespace dorvex
