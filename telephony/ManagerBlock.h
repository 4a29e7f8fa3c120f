// One manager block (an event or a response) as plain data, and the reader that cuts the
// manager's lines into blocks. A block is its header lines in order, each split at its first
// colon; a block ends at an empty line. No socket here: the reader is fed the lines that
// LineBuffer::TakeLineView gives.
//
//   BlockReader reader;
//   while (buffer.TakeLineView(line) == LineBuffer::Take::kLine)
//     if (const ManagerBlock* block = reader.Feed(line)) tracker.Feed(*block, now, utc_ms);
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dorvex {

// The headers the call tracker reads: a block finds them as its lines are added, so the tracker
// never scans a block for them.
namespace tracked_header {
enum Name : uint8_t {
  kEvent,
  kResponse,
  kActionId,
  kChannel,
  kChannelState,
  kUniqueid,
  kLinkedid,
  kExten,
  kCallerNum,
  kCallerName,
  kDestChannel,
  kDestUniqueid,
  kDestLinkedid,
  kDialStatus,
  kCause,
  kCauseText,
  kResult,
  kTransfererUniqueid,
  kExtension,
  kOrigTransfererUniqueid,
  kSecondTransfererExten,
  kTargetCallerNum,
  kTargetChannel,
  kReason,
  kCount
};
// A bit per name, for a set of them.
constexpr uint32_t NameSet(std::initializer_list<Name> names) {
  uint32_t set = 0;
  for (Name name : names) set |= uint32_t{1} << name;
  return set;
}
constexpr uint32_t kAllNames = (uint32_t{1} << kCount) - 1;
}  // namespace tracked_header

// An event a reader of blocks reads: the tracked names it keeps of it, and, where `only_if` is
// a name, the values that name must have for the block to be read at all (it is passed over
// from that line on otherwise).
struct EventRead {
  std::string_view name;
  uint32_t names = tracked_header::kAllNames;
  tracked_header::Name only_if = tracked_header::kCount;
  std::string_view values[2] = {};
};

class ManagerBlock {
 public:
  struct Header {
    std::string_view name;
    std::string_view value;
  };

  ManagerBlock() = default;
  // A copy or a moved block points into its own text.
  ManagerBlock(const ManagerBlock& other);
  ManagerBlock(ManagerBlock&& other) noexcept;
  ManagerBlock& operator=(const ManagerBlock& other);
  ManagerBlock& operator=(ManagerBlock&& other) noexcept;

  // The value of the first header of that name (ASCII case ignored); empty when there is none.
  std::string_view Find(std::string_view name) const;
  // Whether a header of that name is present (its value may be empty).
  bool Has(std::string_view name) const;
  // The value of the first header of a tracked name; a view with a null data() when there is
  // none, so a present empty value can be told from a missing header.
  std::string_view Tracked(tracked_header::Name name) const {
    return (tracked_found_ >> name) & 1
               ? std::string_view(text_.get() + tracked_[name].at, tracked_[name].size)
               : std::string_view();
  }
  // The tracked values kept from a line with other than exactly one space after its colon
  // ("Name:value", "Name:  value"), which a reader splitting at ": " reads otherwise: a bit per
  // name, as tracked_header::NameSet makes them. Noted by AddTrackedValue only.
  uint32_t UnusualLines() const { return unusual_; }
  // A tracked name as Asterisk spells it ("Cause-txt").
  static std::string_view TrackedText(tracked_header::Name name);
  // The header lines in the order they came (none in a block that kept only the tracked
  // values). Valid until the block is changed.
  const std::vector<Header>& Headers() const { return headers_; }
  bool Empty() const { return headers_.empty() && tracked_found_ == 0; }
  // The bytes of the lines it was given, kept or not, terminators left out (for Add, of the name
  // and the value).
  size_t Bytes() const { return size_; }
  // The lines a BlockReader read into it, kept or not (0 for a block built by Add and AddLine).
  size_t Lines() const { return lines_; }

  // Adds one line: "Name: value" (spaces after the colon skipped); a line without a colon is a
  // name with an empty value (the greeting line, for one).
  void AddLine(std::string_view line);
  // Keeps only the first value of a tracked name, for Tracked(); every line counts in Bytes().
  // Headers() stays empty.
  void AddTrackedValue(std::string_view line);
  void Add(std::string_view name, std::string_view value);
  void Clear();

 private:
  // headers_ pointed into `from`; `to` holds the same bytes now.
  void Rebase(const char* from, const char* to);
  void CopyFrom(const ManagerBlock& other);
  void MoveFrom(ManagerBlock& other);
  // Room for `more` bytes past used_.
  void Reserve(size_t more);
  // `size` bytes taken at the end of the text.
  char* Grow(size_t size);
  friend class BlockReader;
  // The name a line at one place of a block had the last time a block of its kind came: the
  // next such line is told by one compare instead of a colon search and a look-up.
  struct LineShape {
    static constexpr size_t kLongestName = 24;
    uint64_t head = 0, middle = 0, tail = 0;   // bytes 0-7, 8-15 (past 16), the last 8 (past 8)
    uint8_t size = 0;                          // the name's; 0: nothing learnt
    uint8_t tracked = tracked_header::kCount;  // kCount: not a tracked name

    // Whether `line` begins with the learnt name and the colon after it (its first colon, as a
    // name has none). Compared a word at a time, without a branch on the bytes.
    bool Fits(std::string_view line) const {
      const size_t n = line.size(), known = size;
      if (!known || n <= known || n < 8) return false;
      const char* p = line.data();
      uint64_t first, second, last;
      std::memcpy(&first, p, 8);
      std::memcpy(&second, p + (known > 16 ? 8 : 0), 8);
      std::memcpy(&last, p + (known > 8 ? known - 8 : 0), 8);
      first &= known < 8 ? (uint64_t{1} << (8 * known)) - 1 : ~uint64_t{0};
      second = known > 16 ? second : 0;
      last = known > 8 ? last : 0;
      return ((first ^ head) | (second ^ middle) | (last ^ tail)) == 0 && p[known] == ':';
    }
  };
  // Where the value of a line whose first colon is at `colon` begins: past the colon and the
  // spaces after it (the one space Asterisk writes skipped without a branch); line.size() for
  // a line without a colon.
  static size_t ValueAt(std::string_view line, size_t colon) {
    const size_t n = line.size();
    size_t value_at = colon + 1;
    value_at += value_at < n && line[value_at] == ' ';
    while (value_at < n && line[value_at] == ' ') ++value_at;
    return value_at < n ? value_at : n;
  }
  // AddTrackedValue, the name told by `shape` when the line has the one it learnt; it learns the
  // line's name otherwise. Inline in the reader's line intake.
  void AddTrackedValue(std::string_view line, LineShape& shape);
  // A line whose first colon is at `colon` (line.size(): none), of tracked name `tracked` or -1.
  void KeepValue(std::string_view line, size_t colon, int tracked);
  // KeepValue for a line that fits `shape`, of a tracked name.
  void KeepShapedValue(std::string_view line, const LineShape& shape);
  // The header just copied to `at`; `tracked` its tracked name, or -1.
  void Index(const char* at, size_t value_at, size_t value_size, size_t name_size, int tracked);

  // Where a tracked value is in text_: an offset, so it survives the buffer's growth.
  struct Span {
    uint32_t at;
    uint32_t size;
  };

  // Every name and value, back to back, in one buffer kept across Clear(); headers_ points into
  // it. Never null once a header was added, so a present empty value has a non-null data().
  std::unique_ptr<char[]> text_;
  size_t size_ = 0;   // Bytes()
  size_t lines_ = 0;  // Lines(), set as the block is handed back
  size_t used_ = 0;   // with the colons and spaces of the lines copied whole
  size_t capacity_ = 0;
  std::vector<Header> headers_;
  uint32_t tracked_found_ = 0;  // a bit per tracked name present; tracked_ valid for those
  uint32_t unusual_ = 0;        // UnusualLines()
  Span tracked_[tracked_header::kCount + 1];  // the last one spare
  // The names AddTrackedValue keeps: a BlockReader sets them for each block.
  uint32_t keep_names_ = tracked_header::kAllNames;
};

class BlockReader {
 public:
  // What a block keeps of its lines: all of them, or only the tracked headers (all the call
  // tracker reads; a block with none of them is not handed back).
  enum class Keep { kAll, kTrackedOnly };
  explicit BlockReader(Keep keep = Keep::kAll);
  // Also passes over, up to its empty line, unread and uncounted, every block that begins with
  // an "Event: " line of a name not in `events` (the events its reader reads), and a block of
  // one whose `only_if` value is not one of its values. Of the blocks of an event it keeps only
  // the names listed (kTrackedOnly); of the other blocks, every tracked name. The list must
  // outlive the reader.
  BlockReader(Keep keep, std::span<const EventRead> events);

  // A block of more lines or bytes than these is dropped, up to its empty line.
  static constexpr size_t kMaxLines = 256;
  static constexpr size_t kMaxBytes = 64 * 1024;

  // Takes one line, its terminator removed. At the empty line that ends a non-empty block,
  // returns that block (valid until the next call); otherwise nullptr.
  [[gnu::always_inline]] const ManagerBlock* Feed(std::string_view line) {
    // Most lines of a busy exchange are in blocks passed over: told here, without a call.
    if (passing_over_ && !line.empty()) return nullptr;
    // So are most lines of the blocks read: a line in its place in a block of a known kind, of
    // the name learnt there, is only counted if that name is untracked, and kept if not.
    if (reading_shaped_ && lines_ - 1 < BlockShape::kLines) {
      const ManagerBlock::LineShape& shape = shape_->lines[lines_ - 1];
      if (block_.size_ + line.size() <= kMaxBytes && shape.Fits(line)) {
        ++lines_;
        if (shape.tracked == tracked_header::kCount) {
          block_.size_ += line.size();
        } else {
          block_.KeepShapedValue(line, shape);
          if (shape.tracked == screened_) Screen();
        }
        return nullptr;
      }
    }
    return Take(line);
  }
  // The next line would begin a block: the last was empty, or none came since Reset().
  bool AtBlockStart() const { return at_block_start_; }
  // The block being read: what it has kept so far (nothing once dropped), and its lines so far
  // (none for a block passed over).
  const ManagerBlock& BlockSoFar() const { return block_; }
  size_t LinesSoFar() const { return lines_; }
  // The line buffer dropped a line too long to keep (LineBuffer::Take::kTooLong): the block it
  // was part of is dropped, up to its empty line.
  void LineDropped();
  // A new connection: an unfinished block is dropped.
  void Reset();
  // The same where the next line may be inside a block (the lines were not watched until now):
  // what comes before the next empty line is read as a block of its own, whatever its kind.
  void ResetInsideBlock();
  // Blocks dropped for their size since construction.
  uint64_t DroppedBlocks() const { return dropped_; }

 private:
  // The names of the lines of one kind of block, by place after its first line.
  struct BlockShape {
    static constexpr size_t kLines = 48;
    uint64_t key = 0;                            // a hash of the kind's first line
    uint32_t names = tracked_header::kAllNames;  // the names kept when it was learnt
    ManagerBlock::LineShape lines[kLines];
  };
  // The events the tracker reads and the answers: a dozen kinds.
  static constexpr size_t kShapes = 16;
  static_assert(BlockShape::kLines < kMaxLines, "a shaped line is never past the limit");

  BlockShape* ShapeOf(uint64_t key);

  const ManagerBlock* Take(std::string_view line);
  // How a block that begins with `first_line` is read; nullptr: passed over.
  const EventRead* ReadOf(std::string_view first_line) const;
  // The block's `only_if` value was just kept: the block is read on, or passed over.
  void Screen();
  // The names kept of the block now beginning, and the name it is screened by.
  void BeginBlock(const EventRead& read);

  Keep keep_;
  ManagerBlock block_;
  // Kept blocks only: the kinds of block seen last, found by their first line. A kind told
  // wrongly (two first lines of one hash) is only told more slowly: each line is checked.
  std::unique_ptr<BlockShape[]> shapes_;
  BlockShape* shape_ = nullptr;
  size_t next_shape_ = 0;
  std::span<const EventRead> events_;
  bool filtered_ = false;                      // events_ given
  const EventRead* read_ = nullptr;            // how the block being read is read
  uint8_t screened_ = tracked_header::kCount;  // its only_if until the value came, else kCount
  size_t lines_ = 0;
  bool at_block_start_ = true;  // the next line would begin a block
  bool passing_over_ = false;   // inside a block of an event not in events_
  bool oversized_ = false;
  bool done_ = false;  // block_ was handed back; cleared at the next line
  // Past the first line of a block kept by its kind's shape, none of the above set: its lines
  // are told by the shape.
  bool reading_shaped_ = false;
  uint64_t dropped_ = 0;
};

}  // namespace dorvex
