// Feeds the call tracker arbitrary manager lines through BlockReader (and checks the core's
// reader, which keeps only the tracked values, against it), with a login after a drop,
// requests and the passing of time mixed in, and checks the rules its header states: per call
// and phone one "ringing" first, at most one "answered", one "ended" last; no outcome before the
// end; durations never negative; the JSON free of raw control bytes and of ill-formed UTF-8;
// open calls within their bound.
//
// Input: lines separated by raw LF bytes (one CR before it dropped). A line whose first byte is
// 0x01 is a command: "\x01r<id>" a login after a drop listing channels with that ActionID,
// "\x01n<channel>" a request for that channel, "\x01a" 13 hours passing, "\x01t" one second.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz_check.h"
#include "telephony/CallTracker.h"
#include "telephony/ManagerBlock.h"

namespace {

using dorvex::CallRecord;
using dorvex::CallTracker;
using dorvex::Millis;

bool WellFormedUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80                 ? 1
               : c >= 0xC2 && c <= 0xDF ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    const auto c1 = static_cast<unsigned char>(n > 1 ? text[i + 1] : 0);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
        (c == 0xF4 && c1 > 0x8F))
      return false;
    i += n;
  }
  return true;
}

struct Checker {
  // Per call and phone: the last event told, while its records are open.
  std::map<std::pair<std::string, std::string>, CallRecord::Event> open;

  void Check(CallTracker& tracker) {
    for (const CallRecord& r : tracker.TakeRecords()) {
      const auto key = std::make_pair(r.call, r.extension);
      const auto it = open.find(key);
      switch (r.event) {
        case CallRecord::Event::kRinging:
          FUZZ_CHECK(it == open.end());
          open[key] = r.event;
          break;
        case CallRecord::Event::kAnswered:
          FUZZ_CHECK(it != open.end() && it->second == CallRecord::Event::kRinging);
          it->second = r.event;
          break;
        case CallRecord::Event::kEnded:
          FUZZ_CHECK(it != open.end());
          open.erase(it);  // the same ids may come back as a new call
          break;
      }
      FUZZ_CHECK((r.event == CallRecord::Event::kEnded) ==
                 (r.outcome != CallRecord::Outcome::kNone));
      FUZZ_CHECK(r.ring.count() >= 0 && r.talk.count() >= 0);
      FUZZ_CHECK(!r.extension.empty());
      const std::string json = r.ToJson();
      for (char ch : json) FUZZ_CHECK(static_cast<unsigned char>(ch) >= 0x20);
      FUZZ_CHECK(WellFormedUtf8(json));
      FUZZ_CHECK(json.front() == '{' && json.back() == '}');
    }
    FUZZ_CHECK(tracker.OpenCalls() <= CallTracker::kMaxOpenCalls);
  }
};

// A block that keeps only the tracked values against one that keeps every line: handed back
// exactly when it has a tracked header, with the same values and the same byte count.
void CheckKept(const dorvex::ManagerBlock* kept, const dorvex::ManagerBlock* whole) {
  bool any = false;
  for (int i = 0; whole && i < dorvex::tracked_header::kCount; ++i) {
    const auto name = static_cast<dorvex::tracked_header::Name>(i);
    any = any || whole->Tracked(name).data();
    if (!kept) continue;
    FUZZ_CHECK((kept->Tracked(name).data() != nullptr) == (whole->Tracked(name).data() != nullptr));
    FUZZ_CHECK(kept->Tracked(name) == whole->Tracked(name));
  }
  FUZZ_CHECK((kept != nullptr) == any);
  if (kept) FUZZ_CHECK(kept->Bytes() == whole->Bytes());
}

// The core's reading of a block: the whole block's values of the names listed for its event,
// and nothing else.
void CheckRead(const dorvex::ManagerBlock* passed, const dorvex::ManagerBlock* whole,
               const dorvex::EventRead& read) {
  if (!passed) return;
  FUZZ_CHECK(whole != nullptr);
  for (int i = 0; i < dorvex::tracked_header::kCount; ++i) {
    const auto name = static_cast<dorvex::tracked_header::Name>(i);
    if (read.names >> i & 1) {
      FUZZ_CHECK((passed->Tracked(name).data() != nullptr) ==
                 (whole->Tracked(name).data() != nullptr));
      FUZZ_CHECK(passed->Tracked(name) == whole->Tracked(name));
    } else {
      FUZZ_CHECK(passed->Tracked(name).data() == nullptr);
    }
  }
  FUZZ_CHECK(passed->Bytes() == whole->Bytes());
}

// How the core reads a block that begins with `first_line`: nullptr for an event not listed.
const dorvex::EventRead* ReadOf(std::string_view first_line) {
  static constexpr dorvex::EventRead kAnswer{};
  constexpr std::string_view kEvent = "Event: ";
  if (first_line.substr(0, kEvent.size()) != kEvent) return &kAnswer;
  for (const dorvex::EventRead& read : CallTracker::kEventsRead)
    if (first_line.substr(kEvent.size()) == read.name) return &read;
  return nullptr;
}

// Whether the core passes over a whole block of that reading for its first `only_if` value.
bool ScreenedOut(const dorvex::ManagerBlock& whole, const dorvex::EventRead& read) {
  if (read.only_if == dorvex::tracked_header::kCount) return false;
  const std::string_view value = whole.Tracked(read.only_if);
  return value.data() && value != read.values[0] && value != read.values[1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CallTracker tracker([](std::string_view extension) { return extension.size() % 3 != 2; });
  dorvex::BlockReader reader;
  // The core's reader, and the same without passing any event over.
  dorvex::BlockReader core(dorvex::BlockReader::Keep::kTrackedOnly, CallTracker::kEventsRead);
  dorvex::BlockReader kept(dorvex::BlockReader::Keep::kTrackedOnly);
  bool at_block_start = true;
  const dorvex::EventRead* read = nullptr;  // of the block being read; nullptr: not listed
  Checker checker;
  Millis now{1000};
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view line = input.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 2 && line[0] == '\x01') {
      const std::string rest(line.substr(2));
      switch (line[1]) {
        case 'r':
          tracker.BeginResync(rest, now, now.count());
          break;
        case 'n':
          tracker.NoteRequest("req", rest, "555");
          break;
        case 'a':
          now += std::chrono::hours(13);
          break;
        default:
          now += Millis(1000);
          break;
      }
      const Millis next = tracker.NextDeadline();
      if (next <= now) {
        tracker.Advance(now, now.count());
        FUZZ_CHECK(tracker.NextDeadline() > now);
      }
    } else {
      if (at_block_start && !line.empty()) read = ReadOf(line);
      at_block_start = line.empty();
      const dorvex::ManagerBlock* block = reader.Feed(line);
      const dorvex::ManagerBlock* tracked = kept.Feed(line);
      const dorvex::ManagerBlock* passed = core.Feed(line);
      CheckKept(tracked, block);
      // The core's reader hands back the same, but for the blocks of the events passed over
      // (not listed, or screened out), and only the names listed.
      FUZZ_CHECK((passed != nullptr) ==
                 (tracked != nullptr && read != nullptr && !ScreenedOut(*block, *read)));
      if (passed) CheckRead(passed, block, *read);
      if (block) {
        now += Millis(1);
        tracker.Feed(*block, now, now.count());
      }
    }
    checker.Check(tracker);
  }
  // Past every wait, only calls heard of within the last 12 hours remain.
  now += std::chrono::hours(13);
  tracker.Advance(now, now.count());
  checker.Check(tracker);
  FUZZ_CHECK(tracker.OpenCalls() == 0);
  FUZZ_CHECK(tracker.NextDeadline() == CallTracker::kNever);
  return 0;
}
