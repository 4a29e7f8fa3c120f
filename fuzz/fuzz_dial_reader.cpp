// Feeds DialReader arbitrary lines and runs the extension test on every call it finds, the way
// the session core does; checks the block rules its header states and that Reset forgets all.
//
// Input: lines separated by raw LF bytes. The first line is the configured number, the rest are
// the manager's lines. Bytes widen to code units as they are, except that 0xFF followed by two
// bytes is the code unit they give (little-endian), so any code unit (surrogates, LF, zero) can
// appear. A line whose first raw byte is 0xFE is preceded by a Reset of the second reader.
//
// The same lines also go through the core's one reading (ManagerReader), blocks on from the
// start, against the dial reader and a block reader fed apart: the same calls, steps and
// blocks. There a first raw byte 0xFD switches blocks off or on before the line, and 0xFC
// stands for a line too long to keep (the rest of that line is not fed).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "fuzz_check.h"
#include "telephony/CallTracker.h"
#include "telephony/DialReader.h"
#include "telephony/ManagerReader.h"
#include "telephony/Pattern.h"

namespace {

using dorvex::DialCall;
using dorvex::DialReader;

struct InputLine {
  std::string text;
  bool reset_before = false;
  bool switch_before = false;
  bool too_long = false;
};

std::vector<InputLine> Split(const uint8_t* data, size_t size) {
  std::vector<InputLine> lines(1);
  bool at_start = true;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = data[i];
    if (b == '\n') {
      lines.emplace_back();
      at_start = true;
      continue;
    }
    if (at_start && (b == 0xFE || b == 0xFD || b == 0xFC)) {
      lines.back().reset_before = b == 0xFE;
      lines.back().switch_before = b == 0xFD;
      lines.back().too_long = b == 0xFC;
      at_start = false;
      continue;
    }
    at_start = false;
    if (b == 0xFF && i + 2 < size) {
      lines.back().text += static_cast<char>(data[i + 1]);  // any byte, above 7F included
      lines.back().text += static_cast<char>(data[i + 2]);
      i += 2;
    } else {
      lines.back().text += static_cast<char>(b);
    }
  }
  return lines;
}

bool PlainAlnum(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      return false;
    }
  }
  return true;
}

// The result of the extension test; nullopt when the pattern did not compile (empty or
// invalid). An exception escapes and is a finding.
std::optional<bool> Match(std::string_view peer, std::string_view number) {
  const dorvex::Pattern pattern(dorvex::WidenAscii(number));
  if (!pattern.Valid()) return std::nullopt;
  return pattern.Matches(peer);
}

void CheckCall(const DialCall& call, std::string_view number) {
  FUZZ_CHECK(call.peer.find(u'-') == std::string::npos);
  const std::optional<bool> first = Match(call.peer, number);
  // A second compile and search of the same pattern agrees with the first.
  FUZZ_CHECK(Match(call.peer, number) == first);
  if (number.empty()) FUZZ_CHECK(!first.has_value());
  // Letters and digits are literal in a pattern: the search is a plain substring search.
  if (PlainAlnum(number)) {
    FUZZ_CHECK(first.has_value() && *first == (call.peer.find(number) != std::string::npos));
  }
}

size_t FeedChecked(DialReader& reader, std::string_view line, std::vector<DialCall>& calls,
                   bool* counts) {
  const size_t before = calls.size();
  try {
    const bool c = reader.Feed(line, calls);
    if (counts) *counts = c;
  } catch (...) {
    FUZZ_CHECK(!"Feed threw");
  }
  return calls.size() - before;
}

// Tracks the block a reader is in from the lines alone, as the header describes the blocks.
class BlockRules {
 public:
  void Check(const DialReader& reader, std::string_view line, bool counts, size_t new_calls) {
    switch (block_) {
      case Block::kNone:
        FUZZ_CHECK(counts);
        FUZZ_CHECK(new_calls == 0);
        if (line == "Event: Dial") {
          block_ = Block::kDial;
          dial_lines_ = 1;
          block_calls_ = 0;
        } else if (line == "Event: DialBegin") {
          block_ = Block::kDialBegin;
          block_calls_ = 0;
        }
        break;
      case Block::kDial:
        // The four lines after "Event: Dial" are its own; only the last can complete it.
        FUZZ_CHECK(!counts);
        ++dial_lines_;
        if (dial_lines_ < 5) FUZZ_CHECK(new_calls == 0);
        block_calls_ += new_calls;
        FUZZ_CHECK(block_calls_ <= 2);
        if (dial_lines_ == 5) block_ = Block::kNone;
        break;
      case Block::kDialBegin:
        FUZZ_CHECK(counts);
        if (!line.empty()) FUZZ_CHECK(new_calls == 0);
        block_calls_ += new_calls;
        FUZZ_CHECK(block_calls_ <= 1);
        if (line.empty()) block_ = Block::kNone;
        break;
    }
    FUZZ_CHECK(reader.InBlock() == (block_ != Block::kNone));
  }

 private:
  enum class Block { kNone, kDial, kDialBegin };
  Block block_ = Block::kNone;
  int dial_lines_ = 0;
  size_t block_calls_ = 0;
};

bool SameBlock(const dorvex::ManagerBlock* a, const dorvex::ManagerBlock* b) {
  if (!a || !b) return a == b;
  if (a->Lines() != b->Lines() || a->Bytes() != b->Bytes()) return false;
  for (int name = 0; name < dorvex::tracked_header::kCount; ++name) {
    const auto tracked = static_cast<dorvex::tracked_header::Name>(name);
    const std::string_view x = a->Tracked(tracked), y = b->Tracked(tracked);
    if (!x.data() != !y.data() || x != y) return false;
  }
  return true;
}

// The one reading against the two readers it stands for (see the header).
void CheckOneReading(const std::vector<InputLine>& lines) {
  DialReader dials;
  dorvex::BlockReader blocks(dorvex::BlockReader::Keep::kTrackedOnly,
                             dorvex::CallTracker::kEventsRead);
  dorvex::ManagerReader one(dorvex::CallTracker::kEventsRead);
  bool on = true;
  blocks.ResetInsideBlock();
  one.ResetBlocksInsideBlock();
  one.ReadBlocks(true);
  std::vector<DialCall> want, got;
  for (size_t i = 1; i < lines.size(); ++i) {
    const InputLine& line = lines[i];
    if (line.switch_before) {
      on = !on;
      if (on) {
        blocks.ResetInsideBlock();
        one.ResetBlocksInsideBlock();
      }
      one.ReadBlocks(on);
    }
    if (line.too_long) {
      if (on) blocks.LineDropped();
      one.LineDropped();
      continue;
    }
    const bool counts = dials.Feed(line.text, want);
    const dorvex::ManagerBlock* block = on ? blocks.Feed(line.text) : nullptr;
    const dorvex::ManagerReader::Step step = one.Feed(line.text, got);
    FUZZ_CHECK(step.counts == counts);
    FUZZ_CHECK(got == want);
    FUZZ_CHECK(SameBlock(step.block, block));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<InputLine> lines = Split(data, size);
  const std::string& number = lines[0].text;

  // One reader through all lines, checked line by line.
  DialReader whole;
  BlockRules rules;
  std::vector<DialCall> first_pass;
  for (size_t i = 1; i < lines.size(); ++i) {
    bool counts = false;
    const size_t before = first_pass.size();
    const size_t n = FeedChecked(whole, lines[i].text, first_pass, &counts);
    rules.Check(whole, lines[i].text, counts, n);
    for (size_t k = before; k < first_pass.size(); ++k) CheckCall(first_pass[k], number);
  }

  // After Reset the same reader reads the same lines exactly as it did fresh.
  whole.Reset();
  FUZZ_CHECK(!whole.InBlock());
  std::vector<DialCall> second_pass;
  for (size_t i = 1; i < lines.size(); ++i) FeedChecked(whole, lines[i].text, second_pass, nullptr);
  FUZZ_CHECK(second_pass == first_pass);

  // Reset at the marked lines: each stretch between resets reads as it would on a fresh reader.
  DialReader interrupted;
  std::optional<DialReader> fresh;
  fresh.emplace();
  std::vector<DialCall> got, want;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].reset_before) {
      FUZZ_CHECK(got == want);
      interrupted.Reset();
      FUZZ_CHECK(!interrupted.InBlock());
      fresh.emplace();
      got.clear();
      want.clear();
    }
    FeedChecked(interrupted, lines[i].text, got, nullptr);
    FeedChecked(*fresh, lines[i].text, want, nullptr);
    FUZZ_CHECK(interrupted.InBlock() == fresh->InBlock());
  }
  FUZZ_CHECK(got == want);

  CheckOneReading(lines);
  return 0;
}
