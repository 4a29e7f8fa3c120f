// The session core's one reading of the manager's lines: the dial reader's calls always, and,
// while blocks are on (the call journal), the blocks the tracker reads. With blocks on, a
// DialBegin that begins a block is read by the block reader alone and its call taken from the
// block, so its lines are read once. The calls are the dial reader's, line for line, in every
// case: where the block reader would read the DialBegin otherwise (a line too long to keep, a
// block past its byte limit, a dial header not written "Name: value", the block reader reset),
// the dial reader is handed the block so far and reads the rest itself.
//
//   ManagerReader reader(CallTracker::kEventsRead);
//   reader.ReadBlocks(true);
//   const ManagerReader::Step step = reader.Feed(line, calls);
//   if (step.block) tracker.Feed(*step.block, now, utc_ms);
#pragma once
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "telephony/DialReader.h"
#include "telephony/ManagerBlock.h"

namespace dorvex {

class ManagerReader {
 public:
  // `events` as BlockReader takes them; it must outlive the reader. Unless it reads DialBegin
  // whole (no `only_if`) with the four headers a dial call needs, the dial reader reads every
  // line, blocks on or off.
  explicit ManagerReader(std::span<const EventRead> events);

  struct Step {
    bool counts;                // the line counts as a step of a turn (see DialReader::Feed)
    const ManagerBlock* block;  // the block this line completed (blocks on), else nullptr
  };
  // Takes one line, its terminator removed; the calls it completes go to `calls`, in order.
  [[gnu::always_inline]] Step Feed(std::string_view line, std::vector<DialCall>& calls) {
    if (!reading_blocks_) return {dials_.Feed(line, calls), nullptr};
    return FeedBoth(line, calls);
  }
  // Blocks on or off from the next line. Off: a DialBegin the block reader has begun is still
  // read by it to its end, for its call; no block is handed back.
  void ReadBlocks(bool on);
  // The next line may be inside a block the block reader did not see begin: what comes before
  // the next empty line is read as a block of its own, whatever its kind.
  void ResetBlocksInsideBlock();
  // The line buffer dropped a line too long to keep: the dial reader never sees it; the block
  // being read is dropped whole, as without the line it would read as another (a Hangup
  // without its Uniqueid).
  void LineDropped();
  // A new connection: unfinished blocks are dropped.
  void Reset();

 private:
  static constexpr uint32_t kDialHeaders =
      tracked_header::NameSet({tracked_header::kChannel, tracked_header::kDestChannel,
                               tracked_header::kCallerNum, tracked_header::kLinkedid});
  static constexpr std::string_view kDial = "Event: Dial";
  static constexpr std::string_view kDialBegin = "Event: DialBegin";

  // Most lines are neither in a dial block nor begin one: they only go to the block reader.
  [[gnu::always_inline]] Step FeedBoth(std::string_view line, std::vector<DialCall>& calls) {
    if (dial_begin_from_block_ || dials_.InBlock() || MayBeDialEventLine(line)) [[unlikely]]
      return FeedDialLine(line, calls);
    return {true, blocks_.Feed(line)};  // blocks are on: no DialBegin is being read to its end
  }
  // "Event: Dial" and "Event: DialBegin" are 11 and 16 bytes and begin "Event: D".
  static bool MayBeDialEventLine(std::string_view line) {
    if (line.size() != kDial.size() && line.size() != kDialBegin.size()) return false;
    uint64_t head, want;
    std::memcpy(&head, line.data(), 8);
    std::memcpy(&want, kDial.data(), 8);
    return head == want;
  }
  Step FeedDialLine(std::string_view line, std::vector<DialCall>& calls);

  // The dial headers of `block`, those in `leave_out` as not seen.
  static DialBeginHeaders DialHeadersOf(const ManagerBlock& block, uint32_t leave_out);
  // The dial reader goes on with the DialBegin after its first `lines` lines, the headers in
  // `leave_out` not seen.
  void HandDialBeginOver(size_t lines, uint32_t leave_out);
  void HandDialBeginOver() { HandDialBeginOver(blocks_.LinesSoFar(), 0); }
  // A dial header's line the dial reader splits otherwise: it reads that line and the rest.
  void ReadUnusualLine(std::string_view line, std::vector<DialCall>& calls);
  void EndDialBegin(const ManagerBlock* block, std::vector<DialCall>& calls);
  void UpdateReading() { reading_blocks_ = blocks_on_ || dial_begin_from_block_; }

  DialReader dials_;
  BlockReader blocks_;
  bool share_dial_begin_ = false;
  bool blocks_on_ = false;
  bool reading_blocks_ = false;         // blocks on, or a DialBegin read to its end
  bool dial_begin_from_block_ = false;  // a DialBegin the block reader reads for its call
};

}  // namespace dorvex
