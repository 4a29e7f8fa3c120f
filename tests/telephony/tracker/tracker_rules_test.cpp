// The tracker's rules beyond one recorded call: a login after a drop (resync), the close of a
// call whose end never comes, the bounds, the "Call" method's requests and the events it reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "telephony/tracker/replay.h"

namespace dorvex::testing {
namespace {

using Outcome = CallRecord::Outcome;
using Event = CallRecord::Event;

// Builds an event by hand from name and value pairs, in the order given. A test writes just the
// headers its rule depends on, so these blocks are much shorter than those an exchange sends.
ManagerBlock Block(std::initializer_list<std::pair<std::string_view, std::string_view>> headers) {
  ManagerBlock block;
  for (const auto& [name, value] : headers) block.Add(name, value);
  return block;
}

// Feeds parsed blocks [from, to) of a recording, each at `shift` + its own time.
void FeedRange(CallTracker& tracker, const std::vector<TimedManagerBlock>& blocks, size_t from,
               size_t to, Millis shift = Millis(0)) {
  // `to` may lie past the end, so a caller can pass the result of a search without checking it
  // first.
  for (size_t i = from; i < to && i < blocks.size(); ++i) {
    // The shift moves both clocks alike. With a shift of 2870 ms, a block recorded at 1000 ms is
    // fed at kReplayStart + 3870 and carries kReplayUtcStart + 3870.
    const Millis at = blocks[i].at + shift;
    tracker.Feed(blocks[i].block, kReplayStart + at, kReplayUtcStart + at.count());
  }
}

// The index of the first block after `from` whose header `name` has `value`.
size_t IndexOf(const std::vector<TimedManagerBlock>& blocks, std::string_view name,
               std::string_view value, size_t from = 0) {
  // The search includes `from` itself, so a caller who wants the next match has to start one
  // further.
  for (size_t i = from; i < blocks.size(); ++i)
    if (blocks[i].block.Find(name) == value) return i;
  // Fails the test but lets it go on. The returned size is a valid end for FeedRange, which then
  // feeds the rest of the recording.
  ADD_FAILURE() << "no block with " << name << ": " << value;
  return blocks.size();
}

// Returned as a temporary, which C++17 constructs directly in the caller's variable, so the
// tracker is neither copied nor moved.
CallTracker WatchingAll() {
  return CallTracker([](std::string_view) { return true; });
}

// Reduces records to phone and event in the order they were made, for tests about the sequence
// where times and causes do not matter.
std::vector<std::pair<std::string, Event>> Events(const std::vector<CallRecord>& records) {
  std::vector<std::pair<std::string, Event>> out;
  for (const CallRecord& r : records) out.push_back({r.extension, r.event});
  return out;
}

// Returns the first end of the phone, or null if it has none. The pointer leads into `records` and
// is good only while that vector is alive and unchanged. A phone with two calls gets the one that
// ended first.
const CallRecord* EndedFor(const std::vector<CallRecord>& records, std::string_view phone) {
  for (const CallRecord& r : records)
    if (r.event == Event::kEnded && r.extension == phone) return &r;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// A login after a drop. The first session (status-during-call, user dorvex) saw the call up to
// its bridge; the second is a session that logged in during the same call on that exchange
// (status-during-call-write-reporting, a user allowed CoreShowChannels), shifted onto the first
// one's clock so that its Hangups come 4.0 s after the answer, as they did.

class Resync : public ::testing::Test {
 protected:
  // Parses both recordings anew for each test, as GoogleTest makes a new fixture every time; a
  // test may feed them in any order without affecting the next.
  Resync()
      : first_(ParsedBlocks(FindRecording("asterisk22/calls/status-during-call"))),
        second_(
            ParsedBlocks(FindRecording("asterisk22/calls/status-during-call-write-reporting"))) {}

  // A recording holds what the exchange sent, so this is the first block that answers the Status
  // action. Feeding up to it, and not including it, leaves the tracker with an answered call and
  // no hangup.
  size_t FirstStatusRequest() const { return IndexOf(first_, "ActionID", "status-1"); }
  // The first block that carries the list's ActionID. BeginResync has to be called before it is
  // fed, because that is how the tracker learns which ActionID to listen for.
  size_t ListAnswer() const { return IndexOf(second_, "ActionID", "channels-1"); }

  // Added to the second session's times. The answer came at about 1421 ms of the first session, so
  // hangups that are to come 4.0 s later must fall near 5421 ms, which is about 2551 ms on the
  // second session's own clock.
  static constexpr Millis kSecondShift{2870};
  CallTracker tracker_ = WatchingAll();
  std::vector<TimedManagerBlock> first_, second_;
};

// Both phones keep their legs across the drop because the list names their channels, and the
// hangups seen by the second session then end them with the full talk time.
TEST_F(Resync, ACallStillListedGoesOnAndItsOwnHangupEndsIt) {
  FeedRange(tracker_, first_, 0, FirstStatusRequest());
  // Taking the records also empties the tracker's list, so each later check sees just what was
  // made since.
  ASSERT_EQ(Events(tracker_.TakeRecords()).size(), 4u) << "ringing and answered, both phones";

  // The drop; the new session is logged in and asks which channels are up.
  const size_t answer = ListAnswer();
  // What the new session receives before the list's answer is fed before the resync begins.
  FeedRange(tracker_, second_, 0, answer, kSecondShift);
  tracker_.BeginResync("channels-1", kReplayStart + second_[answer].at + kSecondShift, 0);
  // One past the complete event, so that the event itself is fed: it is the point at which legs
  // not listed would end.
  FeedRange(tracker_, second_, answer, IndexOf(second_, "Event", "CoreShowChannelsComplete") + 1,
            kSecondShift);
  EXPECT_TRUE(tracker_.TakeRecords().empty()) << "both channels were listed";
  // One call, though two phones are in it: OpenCalls counts calls and not legs.
  EXPECT_EQ(tracker_.OpenCalls(), 1u);

  // Starts at the list's answer again, so the list goes in a second time after the resync is over.
  // It must make no records; the two that follow come from the hangups.
  FeedRange(tracker_, second_, answer, second_.size(), kSecondShift);
  const std::vector<CallRecord> records = tracker_.TakeRecords();
  ASSERT_EQ(records.size(), 2u);
  for (const std::string phone : {"101", "102"}) {
    const CallRecord* ended = EndedFor(records, phone);
    ASSERT_TRUE(ended) << phone;
    EXPECT_EQ(ended->outcome, Outcome::kAnswered);
    EXPECT_EQ(ended->cause, 16);
    // Counted from the answer in the first session to the hangup in the second, so the time of the
    // answer must have outlived the drop.
    EXPECT_NEAR(ended->talk.count() / 1000.0, 4.0, 0.1);
  }
  EXPECT_EQ(tracker_.OpenCalls(), 0u);
}

// Feeds the second session with its channel entries taken out, as if the call had ended during the
// drop, and goes on past the list to the hangups of the same channels.
TEST_F(Resync, ACallNotListedEndsUnknownAtOnceAndNeverTwice) {
  FeedRange(tracker_, first_, 0, FirstStatusRequest());
  tracker_.TakeRecords();
  const size_t answer = ListAnswer();
  // From here on the tracker waits for the list of "channels-1". Nothing ends yet, since the
  // entries may still name the channels.
  tracker_.BeginResync("channels-1", kReplayStart + Millis(3000), kReplayUtcStart + 3000);
  // The call ended while the session was down: the list names none of its channels.
  for (size_t i = answer; i < second_.size(); ++i) {
    // Leaving these out while keeping the complete event gives a list that arrived whole and is
    // empty, which is different from a refused one.
    if (second_[i].block.Find("Event") == "CoreShowChannel") continue;
    // Fed one block at a time so that the records can be taken right after the complete event,
    // before a later hangup could add to them.
    FeedRange(tracker_, second_, i, i + 1, kSecondShift);
    if (second_[i].block.Find("Event") == "CoreShowChannelsComplete") {
      const std::vector<CallRecord> records = tracker_.TakeRecords();
      ASSERT_EQ(records.size(), 2u);
      for (const CallRecord& r : records) {
        EXPECT_EQ(r.event, Event::kEnded);
        // No hangup was seen, so neither an outcome nor a cause is known; the cause stays 0 with
        // an empty text instead of being made up.
        EXPECT_EQ(r.outcome, Outcome::kUnknown);
        EXPECT_EQ(r.cause, 0);
        EXPECT_EQ(r.cause_text, "");
        EXPECT_EQ(r.call, "1798672629.0");
        // The ringing was complete before the drop, from 414 to 1421 ms, so its length is still
        // known.
        EXPECT_NEAR(r.ring.count() / 1000.0, 1.0, 0.1);
        // Counted up to the last the session heard of the call, not to the new login.
        EXPECT_NEAR(r.talk.count() / 1000.0, 0.0, 0.1);
      }
      EXPECT_EQ(tracker_.OpenCalls(), 0u);
    }
  }
  // Whatever the exchange says later about those channels ends nothing twice.
  EXPECT_TRUE(tracker_.TakeRecords().empty());
}

// A refusal means that no list will come, so waiting for its complete event would keep the calls
// open. It is handled like an empty list: all open legs end as unknown.
TEST_F(Resync, ARefusedListEndsEveryOpenCallUnknownAndOnlyItsOwnAnswerCounts) {
  // This session's user may not list channels: Asterisk answers both of its requests with
  // "Permission denied". The answer to Status carries another ActionID and ends nothing.
  const size_t status = FirstStatusRequest();
  FeedRange(tracker_, first_, 0, status);
  tracker_.TakeRecords();
  // The first session used the same ActionID for its own list, so its recorded refusal can stand
  // for the answer to this resync.
  tracker_.BeginResync("channels-1", kReplayStart + first_[status].at, 0);
  // Exactly one block, the refusal of Status, to show that a refusal is matched by its ActionID
  // and not merely by being an error.
  FeedRange(tracker_, first_, status, status + 1);
  EXPECT_TRUE(tracker_.TakeRecords().empty()) << "the Status refusal is not the list's";
  // The search starts at the Status refusal, and the end is one past the match so that the list's
  // refusal is fed too.
  FeedRange(tracker_, first_, status + 1, IndexOf(first_, "ActionID", "channels-1", status) + 1);
  const std::vector<CallRecord> records = tracker_.TakeRecords();
  ASSERT_EQ(records.size(), 2u);
  for (const CallRecord& r : records) EXPECT_EQ(r.outcome, Outcome::kUnknown);
  // Goes back to the Status refusal, so both refusals are repeated before the hangups. None of
  // them has an open leg left to end.
  FeedRange(tracker_, first_, status, first_.size());
  EXPECT_TRUE(tracker_.TakeRecords().empty()) << "the later Hangups end nothing twice";
}

// Three kinds of legs meet in one resync: those the list names, one it leaves out, and one that
// began after the list was asked for and so could not be in it.
TEST(ResyncRules, OnlyTheLegsNotListedEndAndACallBegunDuringTheListGoesOn) {
  // A ring group seen up to its ringing; the list names the caller and 103 only (102 was
  // cancelled while the session was down), and a new call begins while the list comes.
  const std::vector<TimedManagerBlock> blocks =
      ParsedBlocks(FindRecording("asterisk22/calls/ring-group"));
  CallTracker tracker = WatchingAll();
  // The first channel reported as up is where the group is answered. Stopping before it leaves 102
  // and 103 both ringing.
  const size_t answer = IndexOf(blocks, "ChannelStateDesc", "Up");
  FeedRange(tracker, blocks, 0, answer);
  tracker.TakeRecords();
  tracker.BeginResync("list-7", kReplayStart + Millis(1000), kReplayUtcStart + 1000);
  // One millisecond after the resync began. The new channel below is thus younger than the request
  // for the list, which is what protects it from being ended as not listed.
  const Millis t = kReplayStart + Millis(1001);
  tracker.Feed(Block({{"Event", "Newchannel"},
                      {"Channel", "PJSIP/105-00000009"},
                      {"ChannelState", "4"},
                      {"Exten", "101"},
                      {"Uniqueid", "1798672599.9"},
                      {"Linkedid", "1798672599.9"}}),
               t, 0);
  // The ids are the caller's and 103's. An entry needs no more than its Uniqueid to keep a leg.
  for (std::string_view id : {"1798672585.0", "1798672585.2"})
    tracker.Feed(Block({{"Event", "CoreShowChannel"}, {"ActionID", "list-7"}, {"Uniqueid", id}}), t,
                 0);
  // Another list's end is not this one's.
  tracker.Feed(Block({{"Event", "CoreShowChannelsComplete"}, {"ActionID", "list-6"}}), t, 0);
  // The complete event of "list-6" must not have closed this list, or 102's end would already be
  // here beside 105's ringing.
  EXPECT_EQ(Events(tracker.TakeRecords()),
            (std::vector<std::pair<std::string, Event>>{{"105", Event::kRinging}}));
  tracker.Feed(Block({{"Event", "CoreShowChannelsComplete"}, {"ActionID", "list-7"}}), t, 0);
  std::vector<CallRecord> records = tracker.TakeRecords();
  // The leg of 102 ends alone. Its call goes on, because the caller and 103 are still in it.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].extension, "102");
  EXPECT_EQ(records[0].outcome, Outcome::kUnknown);
  // The ring group and the call of 105.
  EXPECT_EQ(tracker.OpenCalls(), 2u);

  // The rest of the ring group: 103 answers and both hang up as recorded; 102 ends no more.
  FeedRange(tracker, blocks, answer, blocks.size());
  records = tracker.TakeRecords();
  // 103's answer comes before that of the caller 101. The recording also has the hangup of 102,
  // which makes no second end.
  EXPECT_EQ(Events(records), (std::vector<std::pair<std::string, Event>>{{"103", Event::kAnswered},
                                                                         {"101", Event::kAnswered},
                                                                         {"103", Event::kEnded},
                                                                         {"101", Event::kEnded}}));
  EXPECT_EQ(EndedFor(records, "103")->outcome, Outcome::kAnswered);
  EXPECT_EQ(tracker.OpenCalls(), 1u) << "105's call goes on";
}

// ---------------------------------------------------------------------------------------------
// A call whose end never comes.

TEST(LongestSilence, ACallSilentFor12HoursEndsUnknownOnceAndItsLateHangupEndsNothing) {
  const std::vector<TimedManagerBlock> blocks =
      ParsedBlocks(FindRecording("asterisk20/calls/answered-caller-hangs-up"));
  CallTracker tracker = WatchingAll();
  // With no call open there is nothing to wait for, and the deadline is a fixed value that means
  // none.
  EXPECT_EQ(tracker.NextDeadline(), CallTracker::kNever);
  const size_t hangup = IndexOf(blocks, "Event", "HangupRequest");
  FeedRange(tracker, blocks, 0, hangup);
  EXPECT_EQ(tracker.TakeRecords().size(), 4u);
  // The last block before it that the tracker reads (not the BridgeEnter events).
  size_t last = hangup - 1;
  while (std::none_of(
      CallTracker::kEventsRead.begin(), CallTracker::kEventsRead.end(),
      [&](const EventRead& read) { return read.name == blocks[last].block.Find("Event"); }))
    --last;
  const Millis last_heard = kReplayStart + blocks[last].at;
  // Events the tracker does not read must not put the deadline off, so it counts from the last one
  // read and not from the last block fed.
  EXPECT_EQ(tracker.NextDeadline(), last_heard + std::chrono::hours(12));

  // One millisecond early must end nothing: the silence has to last the full 12 hours.
  tracker.Advance(tracker.NextDeadline() - Millis(1), 0);
  EXPECT_TRUE(tracker.TakeRecords().empty());
  // Kept in a variable, since closing the call changes what NextDeadline returns.
  const Millis deadline = tracker.NextDeadline();
  // 43200000 ms is 12 × 3600 × 1000, the 12 hours on the wall clock. The end records take this
  // time, the moment of closing.
  tracker.Advance(deadline, kReplayUtcStart + 43200000);
  const std::vector<CallRecord> records = tracker.TakeRecords();
  ASSERT_EQ(records.size(), 2u);
  for (const CallRecord& r : records) {
    EXPECT_EQ(r.outcome, Outcome::kUnknown);
    EXPECT_EQ(UtcText(r.utc_ms), UtcText(kReplayUtcStart + 43200000));
    // The talk time does not include the silence. Counting to the moment of closing would give
    // about 12 hours here instead of a few seconds.
    EXPECT_LT(r.talk, std::chrono::seconds(10)) << "counted to the last event heard";
  }
  EXPECT_EQ(tracker.NextDeadline(), CallTracker::kNever);
  EXPECT_EQ(tracker.OpenCalls(), 0u);
  // The 13 hours put the hangup after the close. The ids are known to the recording but no longer
  // to the tracker, so they match nothing.
  FeedRange(tracker, blocks, hangup, blocks.size(), std::chrono::hours(13));
  EXPECT_TRUE(tracker.TakeRecords().empty());
}

// Two calls begin one second apart. The older is heard of again after 11 hours, so the younger
// becomes the first to run out.
TEST(LongestSilence, AnyEventOfTheCallPutsItsCloseOff) {
  CallTracker tracker = WatchingAll();
  tracker.Feed(Block({{"Event", "Newchannel"},
                      {"Channel", "PJSIP/101-00000000"},
                      {"ChannelState", "4"},
                      {"Exten", "102"},
                      {"Uniqueid", "1.0"},
                      {"Linkedid", "1.0"}}),
               Millis(0), 0);
  tracker.Feed(Block({{"Event", "Newchannel"},
                      {"Channel", "PJSIP/201-00000000"},
                      {"ChannelState", "4"},
                      {"Exten", "202"},
                      {"Uniqueid", "2.0"},
                      {"Linkedid", "2.0"}}),
               Millis(1000), 0);
  // The event repeats the state the channel already had. It still counts as a sign of life, since
  // the rule is about hearing of the call and not about a change.
  const Millis eleven_hours = std::chrono::hours(11);
  tracker.Feed(Block({{"Event", "Newstate"},
                      {"Channel", "PJSIP/101-00000000"},
                      {"ChannelState", "4"},
                      {"Uniqueid", "1.0"},
                      {"Linkedid", "1.0"}}),
               eleven_hours, 0);
  // The deadline belongs to the second call, last heard at 1000 ms, because the first now runs
  // until 23 hours.
  EXPECT_EQ(tracker.NextDeadline(), Millis(1000) + CallTracker::kLongestSilence);
  tracker.Advance(tracker.NextDeadline(), 0);
  std::vector<CallRecord> records = tracker.TakeRecords();
  ASSERT_EQ(records.size(), 3u);  // the two ringings, then 201's end
  EXPECT_EQ(records[2].extension, "201");
  EXPECT_EQ(records[2].outcome, Outcome::kUnknown);
  // Once the second call is gone, the next deadline is that of the first: 11 hours plus the
  // longest silence.
  EXPECT_EQ(tracker.NextDeadline(), eleven_hours + CallTracker::kLongestSilence);
}

// ---------------------------------------------------------------------------------------------
// Bounds.

ManagerBlock CallingChannel(int n) {
  // Uniqueid and Linkedid are equal, so each number makes a call of its own. Number 37 gives id
  // "37.0" and channel "PJSIP/1007-37".
  const std::string id = std::to_string(n) + ".0";
  ManagerBlock block;
  block.Add("Event", "Newchannel");
  // The calls are spread over ten phones, 1000 to 1009, so one phone has many calls open at once
  // and they can be told apart only by their ids.
  block.Add("Channel", "PJSIP/" + std::to_string(1000 + n % 10) + "-" + std::to_string(n));
  block.Add("ChannelState", "4");
  block.Add("Exten", "555");
  block.Add("Uniqueid", id);
  block.Add("Linkedid", id);
  return block;
}

// Fills the tracker to its limit, refreshes the oldest call and opens one more, to show which call
// has to make room.
TEST(Bounds, PastTheOpenCallLimitTheLeastRecentlyHeardCallEndsUnknown) {
  CallTracker tracker = WatchingAll();
  for (size_t n = 0; n < CallTracker::kMaxOpenCalls; ++n)
    tracker.Feed(CallingChannel(static_cast<int>(n)), Millis(static_cast<int64_t>(n)), 0);
  // One ringing for each call and nothing else: reaching the limit exactly ends none.
  EXPECT_EQ(tracker.TakeRecords().size(), CallTracker::kMaxOpenCalls);
  // Call 0 is heard of again, so call 1 is now the least recently heard.
  tracker.Feed(Block({{"Event", "Newstate"},
                      {"Channel", "PJSIP/1000-0"},
                      {"ChannelState", "4"},
                      {"Uniqueid", "0.0"},
                      {"Linkedid", "0.0"}}),
               Millis(5000), 0);
  // The one call above the limit. Its number lies outside those used in the loop, so its id is
  // new.
  tracker.Feed(CallingChannel(5000), Millis(5001), 0);
  const std::vector<CallRecord> records = tracker.TakeRecords();
  ASSERT_EQ(records.size(), 2u);
  // Call 1 and not call 0 goes, which shows that the order follows the last event and not the
  // beginning. Its end comes before the new ringing, as room is made first.
  EXPECT_EQ(records[0].call, "1.0");
  EXPECT_EQ(records[0].event, Event::kEnded);
  EXPECT_EQ(records[0].outcome, Outcome::kUnknown);
  EXPECT_EQ(records[1].call, "5000.0");
  EXPECT_EQ(records[1].event, Event::kRinging);
  EXPECT_EQ(tracker.OpenCalls(), CallTracker::kMaxOpenCalls);
}

TEST(Bounds, CallsOpenedAndEndedInAnyOrderAreEachFoundUntilTheirEnd) {
  // Hundreds of calls at once, hung up in a scattered order while others begin: each one's
  // channel is still found by its id after the others came and went.
  CallTracker tracker = WatchingAll();
  constexpr int kCalls = 700;
  std::vector<int> order;  // a scattered order of 0..kCalls-1 (3 and 700 share no factor)
  // Counts up in threes and wraps: 0, 3, ... 699, then 702 % 700 = 2, 5, ... 698, then 1, 4 and so
  // on. As 3 and 700 share no factor, no number comes twice and none is left out.
  for (int i = 0; i < kCalls; ++i) order.push_back(i * 3 % kCalls);
  int64_t t = 0;
  // Half of the calls are open before the first hangup; the others begin while hangups are going
  // on, so additions and removals are mixed.
  for (int n = 0; n < kCalls / 2; ++n) tracker.Feed(CallingChannel(n), Millis(++t), 0);
  std::map<std::string, int> ended;
  size_t next_open = kCalls / 2;
  for (const int n : order) {
    // A call must exist before it is hung up, so those up to `n` are opened first, in order. The
    // most open at once is 467, when call 699 has just begun and 233 calls have ended.
    while (next_open < kCalls && static_cast<int>(next_open) <= n)
      tracker.Feed(CallingChannel(static_cast<int>(next_open++)), Millis(++t), 0);
    const std::string id = std::to_string(n) + ".0";
    tracker.Feed(
        Block({{"Event", "Hangup"},
               {"Channel", "PJSIP/" + std::to_string(1000 + n % 10) + "-" + std::to_string(n)},
               {"Uniqueid", id},
               {"Linkedid", id},
               {"Cause", "16"}}),
        Millis(++t), 0);
    for (const CallRecord& record : tracker.TakeRecords())
      if (record.event == Event::kEnded) ++ended[record.call];
    // Checked right after its own hangup, so a call that was lost is reported by its id at once.
    // The count also catches one that ended twice.
    ASSERT_EQ(ended[id], 1) << "call " << id << " was not found at its hang-up";
  }
  EXPECT_EQ(ended.size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(tracker.OpenCalls(), 0u);
}

// The tracker asks its predicate about a phone and remembers the answer, but only for a bounded
// number of phones. A forgotten phone costs another question and must not change the answer.
TEST(Bounds, APhoneIsAskedAboutOnceWhileRememberedAndAnsweredRightPastTheBound) {
  std::map<std::string, int> asked;
  CallTracker tracker([&](std::string_view phone) {
    ++asked[std::string(phone)];
    // Decided by the last digit, so the answer for a phone is the same whenever it is asked and a
    // wrong remembered answer would show.
    return (phone.back() - '0') % 2 == 1;  // the odd numbers are watched
  });
  int64_t t = 0;
  size_t ringing = 0;
  // One complete call of a phone, ringing and hangup, with no call left open. Remembering the
  // phone thus cannot depend on a call that still uses it.
  const auto call = [&](int phone, const std::string& id) {
    const std::string channel = "PJSIP/" + std::to_string(phone) + "-" + id;
    tracker.Feed(Block({{"Event", "Newchannel"},
                        {"Channel", channel},
                        {"ChannelState", "4"},
                        {"Exten", "555"},
                        {"Uniqueid", id},
                        {"Linkedid", id}}),
                 Millis(++t), 0);
    tracker.Feed(Block({{"Event", "Hangup"}, {"Channel", channel}, {"Uniqueid", id}}), Millis(++t),
                 0);
    for (const CallRecord& record : tracker.TakeRecords()) {
      EXPECT_EQ(record.extension, std::to_string(phone));
      // Adds 1 for a ringing and 0 for the end, so `ringing` counts the calls that were reported.
      ringing += record.event == Event::kRinging;
    }
  };
  // The phones are 2000 to 2599. The second call of each comes right after the first, while its
  // answer must still be remembered.
  for (int n = 0; n < 600; ++n) {  // each phone calls twice in a row
    call(2000 + n, std::to_string(n) + ".1");
    call(2000 + n, std::to_string(n) + ".2");
  }
  EXPECT_EQ(ringing, 600u);  // two calls of each of the 300 odd phones
  EXPECT_EQ(asked.size(), 600u);
  // One question served both calls of the phone, for those not watched as well as for those
  // watched: a refusal is remembered too.
  for (const auto& [phone, times] : asked) EXPECT_EQ(times, 1) << phone;
  // 598 other phones have been asked about since 2001, more than the tracker remembers.
  call(2001, "again");  // long forgotten: asked again, and still watched
  EXPECT_EQ(asked["2001"], 2);
  EXPECT_EQ(ringing, 601u);
}

// Rings more phones in one call than it may have legs, each with a huge caller name, and then
// hangs them all up.
TEST(Bounds, ACallFollowsAtMostItsLegLimitAndKeepsTextsShort) {
  // A ring group of 40 phones: the legs past the limit are not followed, so those phones get no
  // records, and every phone that did ring ends.
  CallTracker tracker = WatchingAll();
  const std::string long_name(100000, 'N');
  tracker.Feed(Block({{"Event", "Newchannel"},
                      {"Channel", "PJSIP/101-00000000"},
                      {"ChannelState", "4"},
                      {"Exten", "600"},
                      {"Uniqueid", "9.0"},
                      {"Linkedid", "9.0"}}),
               Millis(0), 0);
  // The legs are taken in the order of the dials until the limit is reached. The caller's own leg
  // counts, which leaves one less for the phones.
  for (int n = 1; n <= 40; ++n) {
    const std::string id = "9." + std::to_string(n);
    const std::string channel = "PJSIP/" + std::to_string(200 + n) + "-0000000" + std::to_string(n);
    tracker.Feed(Block({{"Event", "DialBegin"},
                        {"Channel", "PJSIP/101-00000000"},
                        {"ChannelState", "4"},
                        {"CallerIDNum", "101"},
                        {"CallerIDName", long_name},
                        {"Uniqueid", "9.0"},
                        {"Linkedid", "9.0"},
                        {"DestChannel", channel},
                        {"DestUniqueid", id}}),
                 Millis(n), 0);
  }
  std::vector<CallRecord> records = tracker.TakeRecords();
  ASSERT_EQ(records.size(), CallTracker::kMaxLegsPerCall);  // 101 and 31 of the phones
  // The last phone followed: with the caller and 31 phones making up the limit of 32, it is 200 +
  // 32 - 1 = 231.
  EXPECT_EQ(records.back().extension, std::to_string(200 + CallTracker::kMaxLegsPerCall - 1));
  // The name of 100000 characters is cut to at most 256, so the size of a record does not depend
  // on what a caller sends.
  EXPECT_LE(records.back().name.size(), 256u);
  // All 40 are hung up, including the nine that were not followed. Those have no leg and no
  // ringing, so their hangup must make no end either.
  for (int n = 1; n <= 40; ++n)
    tracker.Feed(Block({{"Event", "Hangup"},
                        {"Uniqueid", "9." + std::to_string(n)},
                        {"Linkedid", "9.0"},
                        {"Cause", "26"}}),
                 Millis(100 + n), 0);
  tracker.Feed(
      Block({{"Event", "Hangup"}, {"Uniqueid", "9.0"}, {"Linkedid", "9.0"}, {"Cause", "16"}}),
      Millis(200), 0);
  records = tracker.TakeRecords();
  ASSERT_EQ(records.size(), CallTracker::kMaxLegsPerCall);
  // Leaves out the last record, which is the caller's own end and has another outcome.
  for (size_t i = 0; i + 1 < records.size(); ++i)
    EXPECT_EQ(records[i].outcome, Outcome::kAnsweredElsewhere) << records[i].extension;
  EXPECT_EQ(tracker.OpenCalls(), 0u);
}

// Both ends of the dial are new to the tracker, so a single event adds two legs. The caller's leg
// must still be read correctly after the callee's has been added beside it.
TEST(Bounds, ADialBeginThatBringsTwoNewLegsIntoAFullerCallReadsBoth) {
  // A session that logs in during a call sees a DialBegin whose two channels it never saw;
  // adding them grows the call's legs past their first room.
  CallTracker tracker = WatchingAll();
  // Three channels under one Linkedid share a call, so it already has legs when the dial arrives.
  for (int n = 0; n < 3; ++n)
    tracker.Feed(Block({{"Event", "Newchannel"},
                        {"Channel", "PJSIP/30" + std::to_string(n) + "-1"},
                        {"ChannelState", "4"},
                        {"Exten", "600"},
                        {"Uniqueid", "3." + std::to_string(n)},
                        {"Linkedid", "3.0"}}),
                 Millis(n), 0);
  tracker.TakeRecords();
  tracker.Feed(Block({{"Event", "DialBegin"},
                      {"Channel", "PJSIP/401-00000001"},
                      {"ChannelState", "4"},
                      {"CallerIDNum", "401"},
                      {"Exten", "402"},
                      {"Uniqueid", "3.7"},
                      {"Linkedid", "3.0"},
                      {"DestChannel", "PJSIP/402-00000002"},
                      {"DestUniqueid", "3.8"}}),
               Millis(10), 0);
  const std::vector<CallRecord> records = tracker.TakeRecords();
  ASSERT_EQ(records.size(), 2u);
  // The caller's side takes its number from the dialled Exten, 402, and the callee's side from the
  // caller's CallerIDNum, 401. The caller's record comes first.
  EXPECT_EQ(records[0].extension, "401");
  EXPECT_EQ(records[0].direction, CallRecord::Direction::kOutgoing);
  EXPECT_EQ(records[0].number, "402");
  EXPECT_EQ(records[1].extension, "402");
  EXPECT_EQ(records[1].direction, CallRecord::Direction::kIncoming);
  EXPECT_EQ(records[1].number, "401");
}

// ---------------------------------------------------------------------------------------------
// The "Call" method's requests.

// The blocks of an Originate through a Local channel (FreePBX's click-to-call), modelled on
// originate-to-number: the exchange dials Local/101@from-internal;1, whose ;2 half rings phone
// 101; when 101 answers, the ;1 half dials the number.
std::vector<ManagerBlock> OriginateThroughLocal(std::string_view far_status) {
  // The two halves of one Local channel: what goes into one comes out of the other. They are not
  // phones, and the tracker must make no records for them.
  const std::string_view one = "Local/101@from-internal-00000000;1";
  const std::string_view two = "Local/101@from-internal-00000000;2";
  std::vector<ManagerBlock> b;
  // The first half has the id that all later channels carry as their Linkedid, so the whole chain
  // is one call, "7.0".
  b.push_back(Block({{"Event", "Newchannel"},
                     {"Channel", one},
                     {"ChannelState", "0"},
                     {"Exten", "101"},
                     {"Uniqueid", "7.0"},
                     {"Linkedid", "7.0"}}));
  b.push_back(Block({{"Event", "Newchannel"},
                     {"Channel", two},
                     {"ChannelState", "4"},
                     {"Exten", "101"},
                     {"Uniqueid", "7.1"},
                     {"Linkedid", "7.0"}}));
  // A dial with no calling channel: the exchange itself started it. This is the mark of an
  // Originate, and the destination is what a noted request is matched with.
  b.push_back(Block({{"Event", "DialBegin"},
                     {"DestChannel", one},
                     {"DestUniqueid", "7.0"},
                     {"DestLinkedid", "7.0"}}));
  b.push_back(Block({{"Event", "Newchannel"},
                     {"Channel", "PJSIP/101-00000001"},
                     {"ChannelState", "0"},
                     {"Exten", "s"},
                     {"Uniqueid", "7.2"},
                     {"Linkedid", "7.0"}}));
  // Taken alone, this looks like 101 being rung by 101. It is the request that makes it the
  // operator's outgoing call to 102.
  b.push_back(Block({{"Event", "DialBegin"},
                     {"Channel", two},
                     {"ChannelState", "4"},
                     {"CallerIDNum", "101"},
                     {"Exten", "101"},
                     {"Uniqueid", "7.1"},
                     {"Linkedid", "7.0"},
                     {"DestChannel", "PJSIP/101-00000001"},
                     {"DestUniqueid", "7.2"}}));
  // The operator's own phone goes up (ChannelState 6 is Asterisk's Up). The far side has not been
  // dialled yet, so this must not be told as an answered call.
  b.push_back(Block({{"Event", "Newstate"},
                     {"Channel", "PJSIP/101-00000001"},
                     {"ChannelState", "6"},
                     {"Uniqueid", "7.2"},
                     {"Linkedid", "7.0"}}));
  b.push_back(Block({{"Event", "DialEnd"},
                     {"Channel", two},
                     {"Uniqueid", "7.1"},
                     {"Linkedid", "7.0"},
                     {"DestChannel", "PJSIP/101-00000001"},
                     {"DestUniqueid", "7.2"},
                     {"DialStatus", "ANSWER"}}));
  b.push_back(Block({{"Event", "DialEnd"},
                     {"DestChannel", one},
                     {"DestUniqueid", "7.0"},
                     {"DestLinkedid", "7.0"},
                     {"DialStatus", "ANSWER"}}));
  b.push_back(Block({{"Event", "Newchannel"},
                     {"Channel", "PJSIP/102-00000002"},
                     {"ChannelState", "0"},
                     {"Exten", "s"},
                     {"Uniqueid", "7.3"},
                     {"Linkedid", "7.0"}}));
  // Here the real number is dialled, by the first half on behalf of the operator. The called phone
  // 102 sees 101 as its caller.
  b.push_back(Block({{"Event", "DialBegin"},
                     {"Channel", one},
                     {"ChannelState", "6"},
                     {"CallerIDNum", "101"},
                     {"CallerIDName", "Operator"},
                     {"Exten", "102"},
                     {"Uniqueid", "7.0"},
                     {"Linkedid", "7.0"},
                     {"DestChannel", "PJSIP/102-00000002"},
                     {"DestUniqueid", "7.3"}}));
  b.push_back(Block({{"Event", "DialEnd"},
                     {"Channel", one},
                     {"Uniqueid", "7.0"},
                     {"Linkedid", "7.0"},
                     {"DestChannel", "PJSIP/102-00000002"},
                     {"DestUniqueid", "7.3"},
                     {"DialStatus", far_status}}));
  // The called phone hangs up first and the operator's phone last, which is why the end of 102 is
  // expected before that of 101. The cause follows the far side: 16 when it answered, 17 when it
  // was busy.
  for (std::string_view id : {"7.3", "7.0", "7.1", "7.2"})
    b.push_back(Block({{"Event", "Hangup"},
                       {"Uniqueid", id},
                       {"Linkedid", "7.0"},
                       {"Cause", far_status == "ANSWER" ? "16" : "17"}}));
  return b;
}

TEST(Requests, AnOriginateThroughALocalChannelIsOneOutgoingRecordOfTheOperator) {
  for (std::string_view far_status : {"ANSWER", "BUSY"}) {
    SCOPED_TRACE(std::string(far_status));
    CallTracker tracker = WatchingAll();
    // The request names the channel as the method sent it, without the suffix "-00000000;1" that
    // the exchange adds to it.
    tracker.NoteRequest("req-9", "Local/101@from-internal", "102");
    Millis t{0};
    // Half a second between blocks, so that no two events share a time and the order of the
    // records is settled by the events.
    for (const ManagerBlock& block : OriginateThroughLocal(far_status))
      tracker.Feed(block, t += Millis(500), 0);
    const std::vector<CallRecord> records = tracker.TakeRecords();
    const bool answered = far_status == "ANSWER";
    std::vector<std::pair<std::string, Event>> want = {{"101", Event::kRinging},
                                                       {"102", Event::kRinging}};
    // The answer of 102 is what makes the operator's call answered, so 101's record follows it
    // even though 101 picked up long before.
    if (answered) {
      want.push_back({"102", Event::kAnswered});
      want.push_back({"101", Event::kAnswered});
    }
    want.push_back({"102", Event::kEnded});
    want.push_back({"101", Event::kEnded});
    EXPECT_EQ(Events(records), want);
    for (const CallRecord& r : records) {
      // The called phone's records carry the request as well, since it belongs to the whole call.
      EXPECT_EQ(r.request, "req-9");
      EXPECT_EQ(r.direction, r.extension == "101" ? CallRecord::Direction::kOutgoing
                                                  : CallRecord::Direction::kIncoming);
      EXPECT_EQ(r.number, r.extension == "101" ? "102" : "101");
    }
    // The operator did pick up, yet the call is busy: the outcome of an outgoing call is that of
    // the far side.
    EXPECT_EQ(EndedFor(records, "101")->outcome, answered ? Outcome::kAnswered : Outcome::kBusy);
    EXPECT_EQ(EndedFor(records, "102")->outcome, answered ? Outcome::kAnswered : Outcome::kBusy);
    EXPECT_EQ(tracker.OpenCalls(), 0u);
  }
}

// Requests are matched by the whole channel name up to its suffix, and among equal ones the oldest
// goes first. "PJSIP/10" is noted first and is the beginning of "PJSIP/101", so matching by prefix
// alone would give it away wrongly.
TEST(Requests, EachOriginateClaimsItsOwnRequestByChannel) {
  CallTracker tracker = WatchingAll();
  tracker.NoteRequest("for-10", "PJSIP/10", "555");
  tracker.NoteRequest("for-101-a", "PJSIP/101", "102");
  tracker.NoteRequest("for-101-b", "PJSIP/101", "103");
  // The id serves as both Uniqueid and Linkedid, so each use starts a separate call.
  const auto originate = [&](std::string_view channel, std::string_view id) {
    tracker.Feed(Block({{"Event", "DialBegin"},
                        {"DestChannel", channel},
                        {"DestUniqueid", id},
                        {"DestLinkedid", id}}),
                 Millis(0), 0);
  };
  originate("PJSIP/101-00000001", "1.1");  // not PJSIP/10's
  originate("PJSIP/101-00000002", "1.2");
  originate("PJSIP/10-00000003", "1.3");
  originate("PJSIP/101-00000004", "1.4");  // no request left: the number is not known yet
  const std::vector<CallRecord> records = tracker.TakeRecords();
  // Three and not four: the last dial has no request to tell its number, and its ringing is held
  // back instead of being told without one.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].request, "for-101-a");
  EXPECT_EQ(records[0].number, "102");
  EXPECT_EQ(records[1].request, "for-101-b");
  EXPECT_EQ(records[1].number, "103");
  EXPECT_EQ(records[2].request, "for-10");
  EXPECT_EQ(records[2].extension, "10");
  // The fourth learns its number from the exchange's answer, with the time of its DialBegin.
  tracker.Feed(Block({{"Event", "OriginateResponse"},
                      {"Response", "Success"},
                      {"Channel", "PJSIP/101-00000004"},
                      {"Uniqueid", "1.4"},
                      {"Exten", "104"}}),
               Millis(900), 900);
  const std::vector<CallRecord> later = tracker.TakeRecords();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].event, Event::kRinging);
  EXPECT_EQ(later[0].number, "104");
  EXPECT_EQ(later[0].request, "");
  // The ringing was held from the DialBegin, which was fed with time 0. The 900 of the response is
  // only when the number became known.
  EXPECT_EQ(later[0].utc_ms, 0);
}

// A failure like this leaves no channel to follow, so the request itself supplies phone and number
// for a ringing and an end made in one go.
TEST(Requests, AnOriginateThatFailsBeforeAnyChannelEndsItsRequestFailed) {
  // The operator's phone cannot be reached: no channel, no DialBegin, only the response.
  CallTracker tracker([](std::string_view extension) { return extension == "101"; });
  tracker.NoteRequest("req-3", "PJSIP/101", "102");
  tracker.NoteRequest("req-4", "PJSIP/109", "102");
  // The channel has no suffix here, because no channel was ever made. It is matched with the
  // request just as it is.
  tracker.Feed(Block({{"Event", "OriginateResponse"},
                      {"Response", "Failure"},
                      {"Channel", "PJSIP/109"},
                      {"Reason", "0"},
                      {"Uniqueid", "<unknown>"}}),
               Millis(0), 0);
  EXPECT_TRUE(tracker.TakeRecords().empty()) << "109 is not watched";
  tracker.Feed(Block({{"Event", "OriginateResponse"},
                      {"Response", "Failure"},
                      {"Channel", "PJSIP/101"},
                      {"Reason", "0"},
                      {"Uniqueid", "<unknown>"}}),
               Millis(0), 0);
  const std::vector<CallRecord> records = tracker.TakeRecords();
  // The ringing is told even though nothing rang, which keeps the rule that an end always has a
  // ringing before it.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].event, Event::kRinging);
  EXPECT_EQ(records[1].event, Event::kEnded);
  EXPECT_EQ(records[1].outcome, Outcome::kFailed);
  EXPECT_EQ(records[1].request, "req-3");
  EXPECT_EQ(records[1].number, "102");
  // The exchange sent "<unknown>" as the id. It must not get into the record, where it would look
  // like a real call.
  EXPECT_EQ(records[1].call, "") << "the exchange made no call";
  // Answered once only.
  tracker.Feed(Block({{"Event", "OriginateResponse"},
                      {"Response", "Failure"},
                      {"Channel", "PJSIP/101"},
                      {"Reason", "0"}}),
               Millis(0), 0);
  // The first failure used the request up, so the same response again finds none to end.
  EXPECT_TRUE(tracker.TakeRecords().empty());
}

// Requests whose call never comes must not pile up, so a new one past the limit pushes out the
// oldest.
TEST(Requests, PendingRequestsAreBounded) {
  CallTracker tracker = WatchingAll();
  // The `<=` notes one more than the limit. The names count from 0, so it is "req-0" that has to
  // go.
  for (size_t n = 0; n <= CallTracker::kMaxPendingRequests; ++n)
    tracker.NoteRequest("req-" + std::to_string(n), "PJSIP/101", std::to_string(n));
  tracker.Feed(Block({{"Event", "DialBegin"},
                      {"DestChannel", "PJSIP/101-00000001"},
                      {"DestUniqueid", "1.1"},
                      {"DestLinkedid", "1.1"}}),
               Millis(0), 0);
  const std::vector<CallRecord> records = tracker.TakeRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].request, "req-1") << "the oldest was dropped";
}

// ---------------------------------------------------------------------------------------------
// Transfers and the order of events within one millisecond.

TEST(Transfers, TheTargetOfAnAttendedTransferKeepsTheCallIdItRangUnder) {
  // Phone 103 was rung by 102's second call (Linkedid ...604.2); after the transfer its channel
  // carries the first call's Linkedid (...600.0), announced by no event. Its ringing and answer
  // were already recorded under ...604.2, so its end is too: one call id per phone's records.
  const Recording& recording = FindRecording("asterisk22/calls/attended-transfer");
  const std::vector<TimedManagerBlock> blocks = ParsedBlocks(recording);
  // The inner search finds the transfer and the outer one goes on from there to the next block of
  // 103's channel. Blocks of that channel before the transfer still carry the old Linkedid.
  const size_t hangup =
      IndexOf(blocks, "Uniqueid", "1798672604.3", IndexOf(blocks, "Event", "AttendedTransfer"));
  // Makes sure the recording really has the changed Linkedid. Without it the checks below would
  // pass for any tracker.
  ASSERT_EQ(blocks[hangup].block.Find("Linkedid"), "1798672600.0");
  const std::vector<CallRecord> records = ReplayWatching(recording, "103", {});
  ASSERT_EQ(records.size(), 3u);
  for (const CallRecord& r : records) EXPECT_EQ(r.call, "1798672604.2");
  const std::vector<CallRecord> transferer = ReplayWatching(recording, "102", {});
  // Phone 102 has two ends in this session. EndedFor returns the earlier one, that of the call it
  // received and passed on.
  EXPECT_EQ(EndedFor(transferer, "102")->call, "1798672600.0");
  EXPECT_EQ(EndedFor(transferer, "102")->transferred_to, "103");
}

TEST(AnsweredElsewhere, ARingGroupsOtherPhoneIsAnsweredElsewhereWithoutCause26) {
  // The other phone's answer is what tells it; the cause only confirms it.
  for (std::string_view name : {"asterisk20/calls/ring-group", "asterisk22/calls/ring-group"}) {
    SCOPED_TRACE(std::string(name));
    // A copy that may be changed: the hangups with cause 26 are rewritten before anything is fed.
    std::vector<TimedManagerBlock> blocks = ParsedBlocks(FindRecording(name));
    for (TimedManagerBlock& b : blocks) {
      if (b.block.Find("Cause") != "26") continue;
      ManagerBlock changed;
      // Builds the block anew with the same headers in the same order, and changes the value of
      // Cause alone.
      for (const ManagerBlock::Header& h : b.block.Headers())
        changed.Add(h.name, h.name == "Cause" ? "16" : h.value);
      b.block = changed;
    }
    CallTracker tracker = WatchingAll();
    FeedRange(tracker, blocks, 0, blocks.size());
    const std::vector<CallRecord> records = tracker.TakeRecords();
    ASSERT_TRUE(EndedFor(records, "102"));
    EXPECT_EQ(EndedFor(records, "102")->outcome, Outcome::kAnsweredElsewhere);
    // The record keeps the cause that was sent, 16, so the outcome above cannot have been derived
    // from it.
    EXPECT_EQ(EndedFor(records, "102")->cause, 16);
  }
}

// The phones here are two dials away from the caller, behind Local channels. The tracker has to
// see that the chain which answered belongs to the same call as the one that was cancelled.
TEST(AnsweredElsewhere, AQueueMemberIsAnsweredElsewhereWhenAnotherMembersLocalChainAnswers) {
  // Queue 3200 with members Local/102@live/n and Local/103@live/n ringing at once (the shape of
  // queue-answered, with a second member); 103 answers, 102 is cancelled with cause 16.
  CallTracker tracker = WatchingAll();
  Millis t{0};
  const auto feed = [&](ManagerBlock block) { tracker.Feed(block, t += Millis(10), 0); };
  feed(Block({{"Event", "Newchannel"},
              {"Channel", "PJSIP/101-00000000"},
              {"ChannelState", "4"},
              {"Exten", "3200"},
              {"Uniqueid", "5.0"},
              {"Linkedid", "5.0"}}));
  // The number gives the ids: member 102 with 1 gets halves 5.1 and 5.2, member 103 with 3 gets
  // 5.3 and 5.4. The phones' own channels are 5.1102 and 5.1103.
  for (const auto& [member, n] : {std::pair<std::string, int>{"102", 1}, {"103", 3}}) {
    const std::string one = "Local/" + member + "@live-0000000" + std::to_string(n) + ";1";
    const std::string two = "Local/" + member + "@live-0000000" + std::to_string(n) + ";2";
    const std::string one_id = "5." + std::to_string(n), two_id = "5." + std::to_string(n + 1);
    feed(Block({{"Event", "Newchannel"},
                {"Channel", one},
                {"ChannelState", "0"},
                {"Uniqueid", one_id},
                {"Linkedid", "5.0"}}));
    feed(Block({{"Event", "Newchannel"},
                {"Channel", two},
                {"ChannelState", "4"},
                {"Uniqueid", two_id},
                {"Linkedid", "5.0"}}));
    // The queue rings the first half of the Local channel; the second half then dials the phone
    // itself. Only the second dial names a phone.
    feed(Block({{"Event", "DialBegin"},
                {"Channel", "PJSIP/101-00000000"},
                {"ChannelState", "4"},
                {"CallerIDNum", "101"},
                {"Uniqueid", "5.0"},
                {"Linkedid", "5.0"},
                {"DestChannel", one},
                {"DestUniqueid", one_id}}));
    feed(Block({{"Event", "DialBegin"},
                {"Channel", two},
                {"ChannelState", "4"},
                {"CallerIDNum", "101"},
                {"Uniqueid", two_id},
                {"Linkedid", "5.0"},
                {"DestChannel", "PJSIP/" + member + "-0000000" + std::to_string(n)},
                {"DestUniqueid", "5.1" + member}}));
  }
  // Just the dial from the Local half to the phone is ended here. The caller's own dial gets no
  // DialEnd, so the answer has to be recognised from this one.
  feed(Block({{"Event", "DialEnd"},
              {"Channel", "Local/103@live-00000003;2"},
              {"Uniqueid", "5.4"},
              {"Linkedid", "5.0"},
              {"DestChannel", "PJSIP/103-00000003"},
              {"DestUniqueid", "5.1103"},
              {"DialStatus", "ANSWER"}}));
  feed(Block({{"Event", "DialEnd"},
              {"Channel", "Local/102@live-00000001;2"},
              {"Uniqueid", "5.2"},
              {"Linkedid", "5.0"},
              {"DestChannel", "PJSIP/102-00000001"},
              {"DestUniqueid", "5.1102"},
              {"DialStatus", "CANCEL"}}));
  // Cause 16 is also what a phone gets when the caller gives up, which would make it a missed
  // call. The other member's answer decides.
  feed(Block({{"Event", "Hangup"}, {"Uniqueid", "5.1102"}, {"Linkedid", "5.0"}, {"Cause", "16"}}));
  const std::vector<CallRecord> records = tracker.TakeRecords();
  ASSERT_TRUE(EndedFor(records, "102"));
  EXPECT_EQ(EndedFor(records, "102")->outcome, Outcome::kAnsweredElsewhere);
}

// A queue that rings its member 102 through a Local channel, gives up on it after its timeout
// and rings it again through a new Local channel (a queue's retry), the way queue-answered
// shows one attempt. `second` is what happens to the second attempt: "ANSWER", or "" when the
// caller hangs up before it.
class RungAgain : public ::testing::Test {
 protected:
  // `at_` starts at kReplayStart and not at 0, so the wall clock here includes those 5000000 ms. A
  // test that compares times has to form the same sum.
  void Feed(ManagerBlock block) { tracker_.Feed(block, at_, kReplayUtcStart + at_.count()); }
  // Moves the fixture's clock only. The tracker hears of it with the next Feed or Advance.
  void Wait(Millis gap) { at_ += gap; }

  // One attempt by the queue: the Local channel, the two dials, 8 s of ringing and then the end.
  // The ids come from the number, so attempt 2 has the halves 8.21 and 8.22 and the phone channel
  // 8.23, and none is shared with attempt 1.
  void Attempt(int n, std::string_view status) {
    const std::string one = "Local/102@live-0000000" + std::to_string(n) + ";1";
    const std::string two = "Local/102@live-0000000" + std::to_string(n) + ";2";
    const std::string one_id = "8." + std::to_string(10 * n + 1);
    const std::string two_id = "8." + std::to_string(10 * n + 2);
    const std::string phone = "PJSIP/102-0000000" + std::to_string(n);
    const std::string phone_id = "8." + std::to_string(10 * n + 3);
    Feed(Block({{"Event", "Newchannel"},
                {"Channel", two},
                {"ChannelState", "4"},
                {"Uniqueid", two_id},
                {"Linkedid", "8.0"}}));
    Feed(Block({{"Event", "DialBegin"},
                {"Channel", "PJSIP/101-00000000"},
                {"ChannelState", "4"},
                {"CallerIDNum", "101"},
                {"Uniqueid", "8.0"},
                {"Linkedid", "8.0"},
                {"DestChannel", one},
                {"DestUniqueid", one_id}}));
    Feed(Block({{"Event", "DialBegin"},
                {"Channel", two},
                {"ChannelState", "4"},
                {"CallerIDNum", "101"},
                {"Uniqueid", two_id},
                {"Linkedid", "8.0"},
                {"DestChannel", phone},
                {"DestUniqueid", phone_id}}));
    // With no status the attempt stays ringing, with neither a DialEnd nor a hangup.
    if (status.empty()) return;
    Wait(Millis(8000));
    if (status == "ANSWER")
      Feed(Block({{"Event", "Newstate"},
                  {"Channel", phone},
                  {"ChannelState", "6"},
                  {"Uniqueid", phone_id},
                  {"Linkedid", "8.0"}}));
    // The inner dial, to the phone, ends before the outer one to the Local channel, as the result
    // travels back to the caller.
    Feed(Block({{"Event", "DialEnd"},
                {"Channel", two},
                {"Uniqueid", two_id},
                {"Linkedid", "8.0"},
                {"DestChannel", phone},
                {"DestUniqueid", phone_id},
                {"DialStatus", status}}));
    Feed(Block({{"Event", "DialEnd"},
                {"Channel", "PJSIP/101-00000000"},
                {"Uniqueid", "8.0"},
                {"Linkedid", "8.0"},
                {"DestChannel", one},
                {"DestUniqueid", one_id},
                {"DialStatus", status}}));
    // After an answer the channels stay up, and the test itself decides when they hang up.
    if (status == "ANSWER") return;
    for (const std::string& id : {one_id, two_id, phone_id})
      Feed(Block({{"Event", "Hangup"},
                  {"Uniqueid", id},
                  {"Linkedid", "8.0"},
                  {"Cause", "16"},
                  {"Cause-txt", "Normal Clearing"}}));
  }

  void CallerCalls() {
    Feed(Block({{"Event", "Newchannel"},
                {"Channel", "PJSIP/101-00000000"},
                {"ChannelState", "4"},
                {"Exten", "3200"},
                {"Uniqueid", "8.0"},
                {"Linkedid", "8.0"}}));
  }
  void HangUp(std::string_view id) {
    Feed(Block({{"Event", "Hangup"},
                {"Uniqueid", id},
                {"Linkedid", "8.0"},
                {"Cause", "16"},
                {"Cause-txt", "Normal Clearing"}}));
  }
  // Keeps the records of 102 and drops the caller's, which these tests are not about. Both are
  // gone from the tracker afterwards.
  std::vector<CallRecord> Take() {
    std::vector<CallRecord> records;
    for (CallRecord& r : tracker_.TakeRecords())
      if (r.extension == "102") records.push_back(std::move(r));
    return records;
  }

  CallTracker tracker_ = WatchingAll();
  Millis at_ = kReplayStart;
};

// The phone is rung twice through different channels, yet it must get one ringing, one answer and
// one end.
TEST_F(RungAgain, APhoneAnsweringTheQueuesSecondAttemptIsOneAnsweredCall) {
  CallerCalls();
  Attempt(1, "NOANSWER");
  EXPECT_EQ(Events(Take()), (std::vector<std::pair<std::string, Event>>{{"102", Event::kRinging}}))
      << "no end while the queue may ring it again";
  // The wait starts when the first attempt ends. Until then the phone's end is held back, as
  // nobody can know yet whether the queue will ring it again.
  EXPECT_EQ(tracker_.NextDeadline(), at_ + CallTracker::kRingAgainWait);
  Wait(Millis(5000));
  Attempt(2, "ANSWER");
  Wait(Millis(30000));  // past the wait: the answer took the hold away
  tracker_.Advance(at_, 0);
  // The phone's channel in attempt 2. It hangs up before the caller does.
  HangUp("8.23");
  HangUp("8.0");
  const std::vector<CallRecord> records = Take();
  EXPECT_EQ(Events(records), (std::vector<std::pair<std::string, Event>>{{"102", Event::kAnswered},
                                                                         {"102", Event::kEnded}}));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].outcome, Outcome::kAnswered);
  // 8 s of the first attempt, 5 s in between and 8 s of the second make 21 s: the pause counts,
  // because to the user it was one call.
  EXPECT_NEAR(records[1].ring.count() / 1000.0, 21.0, 0.1) << "from the first ring";
  EXPECT_NEAR(records[1].talk.count() / 1000.0, 30.0, 0.1);
}

// Once the caller is gone the queue cannot ring again, so there is nothing left to wait for and
// the end is told at once.
TEST_F(RungAgain, ACallerLeavingBetweenTheAttemptsEndsThePhoneMissedAtOnce) {
  CallerCalls();
  Attempt(1, "NOANSWER");
  Take();
  Wait(Millis(2000));
  HangUp("8.0");
  const std::vector<CallRecord> records = Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].outcome, Outcome::kMissed);
  EXPECT_EQ(records[0].cause, 16);
  // 8 s and not 10: the 2 s after the attempt are not ringing when no second attempt follows. The
  // time of the record is nevertheless that of the caller's hangup.
  EXPECT_NEAR(records[0].ring.count() / 1000.0, 8.0, 0.1) << "the ringing it had";
  EXPECT_EQ(records[0].utc_ms, kReplayUtcStart + at_.count()) << "told when the caller left";
  EXPECT_EQ(tracker_.OpenCalls(), 0u);
}

TEST_F(RungAgain, APhoneNotRungAgainEndsMissedAfterTheWait) {
  // The caller goes on elsewhere (voicemail): after kRingAgainWait the phone's end is told.
  CallerCalls();
  Attempt(1, "NOANSWER");
  Take();
  const Millis deadline = tracker_.NextDeadline();
  // One millisecond before the deadline the queue could still ring again, so nothing is told.
  tracker_.Advance(deadline - Millis(1), 0);
  EXPECT_TRUE(Take().empty());
  tracker_.Advance(deadline, 0);
  const std::vector<CallRecord> records = Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].outcome, Outcome::kMissed);
  EXPECT_NEAR(records[0].ring.count() / 1000.0, 8.0, 0.1);
  // Rung again after its end: the call's records for it are closed.
  Wait(Millis(20000));
  Attempt(2, "ANSWER");
  // The end has already been told, and an answer now would break the order of one ringing, at most
  // one answer and one end.
  EXPECT_TRUE(Take().empty());
}

TEST_F(RungAgain, TwoChannelsOfOnePhoneAtOnceAreOneRecordAndTheAnswerWins) {
  // One phone with two contacts rung at once: the contact that answers decides, the other's
  // cancel ends nothing.
  CallerCalls();
  // Two channels of phone 102 start to ring at the same time and both belong to one record, so
  // there must be one ringing.
  for (const auto& [channel, id] :
       {std::pair{"PJSIP/102-00000001", "8.1"}, std::pair{"PJSIP/102-00000002", "8.2"}})
    Feed(Block({{"Event", "DialBegin"},
                {"Channel", "PJSIP/101-00000000"},
                {"ChannelState", "4"},
                {"CallerIDNum", "101"},
                {"Uniqueid", "8.0"},
                {"Linkedid", "8.0"},
                {"DestChannel", channel},
                {"DestUniqueid", id}}));
  Wait(Millis(1000));
  // The second contact answers. The cancel of the first comes afterwards, with its hangup, while
  // the phone is already in the call.
  Feed(Block({{"Event", "DialEnd"},
              {"Channel", "PJSIP/101-00000000"},
              {"Uniqueid", "8.0"},
              {"Linkedid", "8.0"},
              {"DestChannel", "PJSIP/102-00000002"},
              {"DestUniqueid", "8.2"},
              {"DialStatus", "ANSWER"}}));
  Feed(Block({{"Event", "DialEnd"},
              {"Channel", "PJSIP/101-00000000"},
              {"Uniqueid", "8.0"},
              {"Linkedid", "8.0"},
              {"DestChannel", "PJSIP/102-00000001"},
              {"DestUniqueid", "8.1"},
              {"DialStatus", "CANCEL"}}));
  HangUp("8.1");
  Wait(Millis(2000));
  HangUp("8.2");
  HangUp("8.0");
  const std::vector<CallRecord> records = Take();
  EXPECT_EQ(Events(records),
            (std::vector<std::pair<std::string, Event>>{
                {"102", Event::kRinging}, {"102", Event::kAnswered}, {"102", Event::kEnded}}));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].outcome, Outcome::kAnswered);
  // Counted from the answer to the hangup of the channel that answered, 2 s later. The hangup of
  // the other contact came earlier and must not end the talk.
  EXPECT_NEAR(records[2].talk.count() / 1000.0, 2.0, 0.1);
}

// Two times up to 1 ms apart count as one moment, as events sent together can fall on either side
// of a tick.
bool SameMoment(const TimedManagerBlock& a, const TimedManagerBlock& b) {
  return std::chrono::abs(a.at - b.at) <= Millis(1);
}

TEST(Ordering, EventsOfOneMillisecondGiveTheSameOutcomesInEitherOrder) {
  // Between recordings Asterisk sent these in different orders within a millisecond.
  const std::set<std::string_view> movable = {"Hangup",      "HangupRequest", "SoftHangupRequest",
                                              "BridgeLeave", "BridgeDestroy", "OriginateResponse"};
  for (const Recording& recording : AllRecordings()) {
    SCOPED_TRACE(std::string(recording.name));
    std::vector<TimedManagerBlock> blocks = ParsedBlocks(recording);
    // Plays the blocks into a new tracker, so the two runs share no state.
    const auto outcomes = [&](const std::vector<TimedManagerBlock>& in) {
      CallTracker tracker = WatchingAll();
      // The request has to be noted as OptionsFor does it, or a failed Originate would have
      // nothing to end.
      if (recording.name.find("/originate-") != std::string_view::npos)
        tracker.NoteRequest(
            "req-1", recording.name.substr(0, 10) == "asterisk20" ? "SIP/101" : "PJSIP/101", "102");
      FeedRange(tracker, in, 0, in.size());
      // A multiset ignores the order of the records, which may change with that of the events, but
      // still counts duplicates. Times and causes are left out of the text because they may differ
      // too.
      std::multiset<std::string> out;
      for (const CallRecord& r : tracker.TakeRecords())
        out.insert(r.call + " " + r.extension + " " + std::string(EventText(r.event)) + " " +
                   std::string(OutcomeText(r.outcome)) + " " + r.request + " " + r.number);
      return out;
    };
    // Taken before the blocks are rearranged in place below.
    const std::multiset<std::string> recorded = outcomes(blocks);
    // Reverse every run of movable events that arrived within a millisecond of each other.
    for (size_t i = 0; i < blocks.size();) {
      size_t j = i;
      // Compared with the first block of the run and not with the one before, so a run spans at
      // most 1 ms and cannot creep along a chain of close events.
      while (j < blocks.size() && movable.count(blocks[j].block.Find("Event")) &&
             SameMoment(blocks[j], blocks[i]))
        ++j;
      // Whole entries change places, each with its time, so the tracker may also see the clock
      // step back by a millisecond.
      if (j - i > 1)
        std::reverse(blocks.begin() + static_cast<std::ptrdiff_t>(i),
                     blocks.begin() + static_cast<std::ptrdiff_t>(j));
      // If block `i` is not movable then `j` equals `i`, and without the `i + 1` the loop would
      // stand still.
      i = std::max(j, i + 1);
    }
    EXPECT_EQ(outcomes(blocks), recorded);
  }
}

TEST(HeaderNames, AreReadWhateverTheirCase) {
  // Manager header names are case-blind; Asterisk itself writes "BridgeId" and "BridgeID".
  for (std::string_view name :
       {"asterisk22/calls/queue-answered", "asterisk20/calls/blind-transfer"}) {
    SCOPED_TRACE(std::string(name));
    const std::vector<TimedManagerBlock> blocks = ParsedBlocks(FindRecording(name));
    std::vector<TimedManagerBlock> shouted = blocks;
    for (TimedManagerBlock& b : shouted) {
      ManagerBlock changed;
      for (const ManagerBlock::Header& h : b.block.Headers()) {
        std::string upper(h.name);
        // Only the names are changed; the values keep their case. The cast is needed because
        // std::toupper is undefined for a negative char.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        changed.Add(upper, h.value);
      }
      b.block = changed;
    }
    CallTracker as_sent = WatchingAll(), upper = WatchingAll();
    FeedRange(as_sent, blocks, 0, blocks.size());
    FeedRange(upper, shouted, 0, shouted.size());
    const std::vector<CallRecord> records = as_sent.TakeRecords();
    // Two empty lists would be equal as well. In queue-answered the caller and the member have
    // three records each, which makes 6.
    EXPECT_GE(records.size(), 6u);
    EXPECT_EQ(upper.TakeRecords(), records);
  }
}

// ---------------------------------------------------------------------------------------------
// The events the tracker reads.

// The block as a reader that keeps only what `kEventsRead` names gives it: none for an event not
// named or screened out by its `only_if`, else only the headers named for it.
std::optional<ManagerBlock> AsRead(const ManagerBlock& block) {
  // Answers to actions have no Event header and are passed on whole, as the list of events says
  // nothing about them.
  if (!block.Has("Event")) return block;
  const auto read = std::find_if(CallTracker::kEventsRead.begin(), CallTracker::kEventsRead.end(),
                                 [&](const EventRead& r) { return r.name == block.Find("Event"); });
  if (read == CallTracker::kEventsRead.end()) return std::nullopt;
  // kCount stands for no condition. Otherwise the named header must have one of the two listed
  // values, or the event is dropped whole.
  if (read->only_if != tracked_header::kCount) {
    const std::string_view value = block.Tracked(read->only_if);
    if (value != read->values[0] && value != read->values[1]) return std::nullopt;
  }
  ManagerBlock kept;
  for (int i = 0; i < tracked_header::kCount; ++i) {
    const auto name = static_cast<tracked_header::Name>(i);
    // Bit `i` of the mask tells whether header `i` is wanted for this event. The second test looks
    // at the pointer and not at the length, so a header with an empty value is not dropped for
    // being empty.
    if ((read->names >> i & 1) && block.Tracked(name).data())
      kept.Add(ManagerBlock::TrackedText(name), block.Tracked(name));
  }
  return kept;
}

// Checks the list in both directions: what it names is enough for the same records, and no event
// in it is superfluous.
TEST(EventsRead, EveryRecordedSessionGivesTheSameRecordsWithOnlyTheEventsAndHeadersNamed) {
  // What the guide tells admins to keep enabled must be all the tracker needs, and what the
  // core's reader keeps of each event all it reads.
  for (const Recording& recording : AllRecordings()) {
    SCOPED_TRACE(std::string(recording.name));
    const std::vector<TimedManagerBlock> blocks = ParsedBlocks(recording);
    std::vector<TimedManagerBlock> kept;
    for (const TimedManagerBlock& b : blocks)
      if (std::optional<ManagerBlock> read = AsRead(b.block)) kept.push_back({*read, b.at});
    CallTracker all = WatchingAll(), some = WatchingAll();
    FeedRange(all, blocks, 0, blocks.size());
    FeedRange(some, kept, 0, kept.size());
    // No requests are noted here, so the originate sessions run without one in both trackers and
    // stay comparable.
    EXPECT_EQ(all.TakeRecords(), some.TakeRecords());
  }
  // And each one named is read by some rule: leaving it out changes some session's records.
  for (const EventRead& read : CallTracker::kEventsRead) {
    const std::string_view left_out = read.name;
    // These two matter only while a resync is waiting for its list, and no tracker in this test
    // begins one, so leaving them out could not change anything here.
    if (left_out == "CoreShowChannel" || left_out == "CoreShowChannelsComplete") continue;
    bool changed = false;
    for (const Recording& recording : AllRecordings()) {
      const std::vector<TimedManagerBlock> blocks = ParsedBlocks(recording);
      std::vector<TimedManagerBlock> kept;
      for (const TimedManagerBlock& b : blocks)
        if (b.block.Find("Event") != left_out) kept.push_back(b);
      CallTracker all = WatchingAll(), some = WatchingAll();
      FeedRange(all, blocks, 0, blocks.size());
      FeedRange(some, kept, 0, kept.size());
      // One session with different records is enough for the event to count as read; which session
      // it is does not matter.
      if (all.TakeRecords() != some.TakeRecords()) changed = true;
    }
    EXPECT_TRUE(changed) << left_out << " is read by no rule";
  }
}

}  // namespace
}  // namespace dorvex::testing
