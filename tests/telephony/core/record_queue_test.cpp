// The journal's record queue: one cap over records merged from any number of queues, the oldest
// dropped first, and one overflow marker leading the host's array that counts every drop, in a
// queue merged in or in the merge itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/journal_json.h"
#include "telephony/RecordQueue.h"

namespace dorvex {
namespace {

constexpr int kCap = static_cast<int>(RecordQueue::kMaxRecords);

// One record of call `i`, with the braces, commas and escapes a name may bring.
std::string Record(int i) {
  return "{\"call\":\"" + std::to_string(i) +
         "\",\"event\":\"ended\",\"name\":\"a},{\\\"b\\\\\",\"cause\":16}";
}

// A session's queue: records of calls `first` to first + count - 1, after `dropped` older ones
// went past its cap.
RecordQueue Session(int first, int count, uint64_t dropped = 0) {
  RecordQueue queue(static_cast<size_t>(count));
  for (int i = first - static_cast<int>(dropped); i < first + count; ++i) queue.Push(Record(i));
  return queue;
}

struct Taken {
  uint64_t dropped = 0;
  int markers = 0;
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
      ++taken.markers;
      taken.dropped = std::stoull(records[i].at("dropped"));
      continue;
    }
    EXPECT_EQ(records[i].at("name"), "a},{\"b\\");
    taken.calls.push_back(records[i].at("call"));
  }
  return taken;
}

TEST(RecordQueue, MergedQueuesKeepTheNewestUnderOneCapWithOneMarkerCountingEveryDrop) {
  struct Case {
    const char* what;
    std::vector<RecordQueue> sessions;
    uint64_t dropped;
    int first;  // the oldest call left; the newest is always the last one merged
    int last;
  };
  std::vector<Case> cases;
  const auto add = [&](const char* what, std::vector<RecordQueue> sessions, uint64_t dropped,
                       int first, int last) {
    cases.push_back({what, std::move(sessions), dropped, first, last});
  };
  const auto queues = [](auto... q) {
    std::vector<RecordQueue> v;
    (v.push_back(std::move(q)), ...);
    return v;
  };
  add("nothing", queues(Session(0, 0), Session(0, 0)), 0, 0, -1);
  add("two sessions under the cap", queues(Session(0, 3), Session(3, 2)), 0, 0, 4);
  add("exactly the cap", queues(Session(0, kCap - 1), Session(kCap - 1, 1)), 0, 0, kCap - 1);
  add("past the cap by one", queues(Session(0, kCap), Session(kCap, 1)), 1, 1, kCap);
  add("two queues each over the cap: only the newer's records stay",
      queues(Session(0, kCap, 3), Session(kCap, kCap, 5)), 3 + 5 + kCap, kCap, 2 * kCap - 1);
  add("a newer queue longer than the cap loses its own oldest",
      queues(Session(0, 10), Session(10, kCap + 4)), 10 + 4, 14, kCap + 13);
  add("sessions that each dropped some, and more dropped here",
      queues(Session(0, kCap, 7), Session(kCap, 3000, 2), Session(kCap + 3000, kCap, 5)),
      7 + 2 + 5 + 3000 + kCap, kCap + 3000, 2 * kCap + 2999);
  add("markers alone sum", queues(Session(0, 0, 4), Session(0, 0), Session(0, 0, 6)), 10, 0, -1);
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordQueue kept;
    for (RecordQueue& session : c.sessions) {
      kept.Append(std::move(session));
      EXPECT_TRUE(session.Empty()) << "a merged queue is left empty";
    }
    const size_t records = static_cast<size_t>(c.last - c.first + 1);
    EXPECT_EQ(kept.Records(), records);
    EXPECT_EQ(kept.Dropped(), c.dropped);
    EXPECT_EQ(kept.Waiting(), records + (c.dropped ? 1 : 0)) << "the array's elements";
    const Taken taken = Parse(kept.ToJsonArray());
    EXPECT_EQ(taken.markers, c.dropped ? 1 : 0);
    EXPECT_EQ(taken.dropped, c.dropped);
    ASSERT_EQ(taken.calls.size(), records);
    for (size_t i = 0; i < taken.calls.size(); ++i)
      ASSERT_EQ(taken.calls[i], std::to_string(c.first + static_cast<int>(i)));
  }
}

TEST(RecordQueue, TheHostsArrayIsTheRecordsAsPushedLedByTheMarker) {
  struct Case {
    const char* what;
    size_t cap;
    std::vector<std::string> pushed;
    const char* array;
  };
  const Case cases[] = {
      {"none", 3, {}, "[]"},
      {"under the cap", 3, {"{\"a\":1}", "{\"b\":2}"}, "[{\"a\":1},{\"b\":2}]"},
      {"past it",
       2,
       {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}", "{\"d\":4}"},
       "[{\"event\":\"overflow\",\"dropped\":2},{\"c\":3},{\"d\":4}]"},
      {"a marker alone", 0, {"{\"a\":1}"}, "[{\"event\":\"overflow\",\"dropped\":1}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordQueue queue(c.cap);
    for (const std::string& record : c.pushed) queue.Push(record);
    EXPECT_EQ(queue.ToJsonArray(), c.array);
    EXPECT_EQ(queue.ToJsonArray(), c.array) << "writing it takes nothing away";
    // Merged into an empty queue or after nothing, the same bytes.
    RecordQueue merged(c.cap);
    merged.Append(RecordQueue(c.cap));
    merged.Append(std::move(queue));
    EXPECT_EQ(merged.ToJsonArray(), c.array);
  }
}

TEST(RecordQueue, LongRunsPastTheCapKeepTheNewest) {
  // Far more records than the cap, pushed or merged in one at a time.
  for (const size_t cap : {size_t{1}, size_t{3}, size_t{300}}) {
    SCOPED_TRACE(cap);
    RecordQueue queue(cap);
    constexpr int kPushed = 2000;
    for (int i = 0; i < kPushed; ++i) {
      if (i % 7 == 0) {
        RecordQueue one(cap);
        one.Push(Record(i));
        queue.Append(std::move(one));
      } else {
        queue.Push(Record(i));
      }
    }
    EXPECT_EQ(queue.Records(), cap);
    const Taken taken = Parse(queue.ToJsonArray());
    EXPECT_EQ(taken.dropped, kPushed - cap);
    ASSERT_EQ(taken.calls.size(), cap);
    for (size_t i = 0; i < cap; ++i)
      EXPECT_EQ(taken.calls[i],
                std::to_string(kPushed - static_cast<int>(cap) + static_cast<int>(i)));
  }
}

TEST(RecordQueue, ATakeOrAMoveLeavesNothingBehindAndAHandBackWaitsFirst) {
  RecordQueue waiting(2);
  for (int i = 0; i < 5; ++i) waiting.Push(Record(i));
  const std::string before = waiting.ToJsonArray();

  RecordQueue taken = waiting.Take();
  EXPECT_TRUE(waiting.Empty());
  EXPECT_EQ(waiting.Waiting(), 0u);
  EXPECT_EQ(waiting.ToJsonArray(), "[]");
  EXPECT_EQ(waiting.Cap(), 2u) << "the queue taken from keeps its cap";
  EXPECT_EQ(taken.ToJsonArray(), before);

  RecordQueue moved(std::move(taken));
  EXPECT_TRUE(taken.Empty()) << "no dropped count stays behind a move";
  RecordQueue assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(moved.Empty());
  EXPECT_EQ(assigned.ToJsonArray(), before);
  assigned.Append(std::move(assigned));
  EXPECT_EQ(assigned.ToJsonArray(), before) << "merging a queue into itself changes nothing";

  // The host could not take them: they go back before what came meanwhile, the counts summed.
  waiting.Push(Record(5));
  waiting.Push(Record(6));
  waiting.Push(Record(7));  // one more dropped here
  RecordQueue back(3);
  back.Append(std::move(assigned));
  back.Append(std::move(waiting));
  const Taken t = Parse(back.ToJsonArray());
  EXPECT_EQ(t.dropped, 3u + 1u + 1u) << "3 by the first, 1 by the second, 1 by the merge";
  EXPECT_EQ(t.calls, (std::vector<std::string>{"4", "6", "7"}));
  back.Clear();
  EXPECT_TRUE(back.Empty());
}

}  // namespace
}  // namespace dorvex
