#include "telephony/ManagerBlock.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace dorvex {
namespace {

bool SameNameAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

using tracked_header::Name;

constexpr std::string_view kTrackedTexts[tracked_header::kCount] = {"Event",
                                                                    "Response",
                                                                    "ActionID",
                                                                    "Channel",
                                                                    "ChannelState",
                                                                    "Uniqueid",
                                                                    "Linkedid",
                                                                    "Exten",
                                                                    "CallerIDNum",
                                                                    "CallerIDName",
                                                                    "DestChannel",
                                                                    "DestUniqueid",
                                                                    "DestLinkedid",
                                                                    "DialStatus",
                                                                    "Cause",
                                                                    "Cause-txt",
                                                                    "Result",
                                                                    "TransfererUniqueid",
                                                                    "Extension",
                                                                    "OrigTransfererUniqueid",
                                                                    "SecondTransfererExten",
                                                                    "TransferTargetCallerIDNum",
                                                                    "TransferTargetChannel",
                                                                    "Reason"};
static_assert(tracked_header::kCount <= 32);
constexpr bool AllLongEnough() {
  for (std::string_view text : kTrackedTexts)
    if (text.size() < 4) return false;
  return true;
}
static_assert(AllLongEnough(), "the word compare reads four bytes");

constexpr unsigned char LowerAscii(char c) {
  return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

// A block has some 20 to 40 headers and few of them are tracked: one table look-up rejects the
// others, whatever their case.
constexpr size_t kSlots = 256;
constexpr size_t SlotOf(std::string_view name) {
  return (name.size() + LowerAscii(name[0]) + LowerAscii(name[name.size() - 1]) * 2 +
          LowerAscii(name[name.size() / 2]) * 8) &
         (kSlots - 1);
}

struct SlotTable {
  uint8_t name[kSlots];  // a tracked name, or kCount for none
};

constexpr SlotTable MakeSlotTable() {
  SlotTable table{};
  for (uint8_t& slot : table.name) slot = tracked_header::kCount;
  for (int i = 0; i < tracked_header::kCount; ++i) {
    const size_t at = SlotOf(kTrackedTexts[i]);
    if (table.name[at] != tracked_header::kCount)
      throw "two header names share a slot";  // fails the build
    table.name[at] = static_cast<uint8_t>(i);
  }
  return table;
}
constexpr SlotTable kSlotTable = MakeSlotTable();

// Asterisk spells the names as the table does: compared a word at a time first (every tracked
// name has four bytes or more), then ignoring case.
inline bool SameTrackedName(std::string_view name, std::string_view known) {
  const size_t n = known.size();
  if (name.size() != n) return false;
  bool same;
  if (n >= 8) {
    uint64_t a, b;
    same = true;
    for (size_t i = 0; same && i + 8 <= n; i += 8) {
      std::memcpy(&a, name.data() + i, 8);
      std::memcpy(&b, known.data() + i, 8);
      same = a == b;
    }
    std::memcpy(&a, name.data() + n - 8, 8);  // the last eight, overlapping
    std::memcpy(&b, known.data() + n - 8, 8);
    same = same && a == b;
  } else {
    uint32_t a, b, c, d;
    std::memcpy(&a, name.data(), 4);
    std::memcpy(&b, known.data(), 4);
    std::memcpy(&c, name.data() + n - 4, 4);
    std::memcpy(&d, known.data() + n - 4, 4);
    same = a == b && c == d;
  }
  return same || SameNameAscii(name, known);
}

// The tracked name `name` is, or -1.
inline int TrackedOf(std::string_view name) {
  if (name.empty()) return -1;
  const int tracked = kSlotTable.name[SlotOf(name)];
  return tracked < tracked_header::kCount && SameTrackedName(name, kTrackedTexts[tracked]) ? tracked
                                                                                           : -1;
}

static_assert(std::endian::native == std::endian::little, "the words below are little-endian");

// A name's first and last eight bytes as words (the first masked to the name, the last zero for
// a name of eight bytes or fewer).
constexpr uint64_t WordAt(std::string_view text, size_t at, size_t n) {
  uint64_t word = 0;
  for (size_t i = 0; i < n; ++i)
    word |= uint64_t{static_cast<unsigned char>(text[at + i])} << (8 * i);
  return word;
}

// The tracked names as words, for the slot table's entries: most header lines are told tracked
// or not without a branch on their bytes. Small, so it stays in cache beside the slot table.
struct Words {
  uint64_t head = 0, tail = 0;
  uint32_t size = 0;  // 0: the spare entry, for a slot no tracked name has
};
struct WordTable {
  Words name[tracked_header::kCount + 1];
};
constexpr WordTable MakeWordTable() {
  WordTable table{};
  for (int i = 0; i < tracked_header::kCount; ++i) {
    const std::string_view text = kTrackedTexts[i];
    table.name[i].head = WordAt(text, 0, std::min<size_t>(text.size(), 8));
    table.name[i].tail = text.size() > 8 ? WordAt(text, text.size() - 8, 8) : 0;
    table.name[i].size = static_cast<uint32_t>(text.size());
  }
  return table;
}
constexpr WordTable kWordTable = MakeWordTable();

// TrackedOf for a name at the start of `line` (eight bytes or more).
[[gnu::always_inline]] inline int TrackedAtLineStart(std::string_view line, size_t n) {
  const char* p = line.data();
  // An empty slot reads the spare entry, whose size matches no name: no branch until then.
  const int tracked = kSlotTable.name[SlotOf(std::string_view(p, n))];
  const Words& words = kWordTable.name[tracked];
  // Both words read in bounds (the line has eight bytes or more) and masked, without a branch.
  uint64_t head, tail;
  std::memcpy(&head, p, 8);
  const uint64_t head_mask = n < 8 ? (uint64_t{1} << (8 * (n & 7))) - 1 : ~uint64_t{0};
  head &= head_mask;
  std::memcpy(&tail, p + (n > 8 ? n - 8 : 0), 8);
  tail = n > 8 ? tail : 0;
  const bool sized = words.size == n;
  const bool same = sized & (head == words.head) & (tail == words.tail);
  if (same) {
    if (n <= 16 || std::memcmp(p + 8, kTrackedTexts[tracked].data() + 8, n - 16) == 0)
      return tracked;
  }
  // The same length in a tracked name's slot: written in another case, or another name.
  if (sized) return SameNameAscii(std::string_view(p, n), kTrackedTexts[tracked]) ? tracked : -1;
  return -1;
}

// Where the first colon is, or line.size(). Names are short: eight bytes at a time, no call.
inline size_t ColonIn(std::string_view line) {
  constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  constexpr uint64_t kColons = kOnes * ':';
  size_t i = 0;
  for (; i + 8 <= line.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, line.data() + i, 8);
    const uint64_t x = word ^ kColons;  // a zero byte where a colon was
    const uint64_t zero = (x - kOnes) & ~x & kHighs;
    // The lowest flagged byte is exact (a borrow only runs upward, past the first zero).
    if (zero) return i + static_cast<size_t>(std::countr_zero(zero)) / 8;
  }
  for (; i < line.size() && line[i] != ':'; ++i) {
  }
  return i;
}

// A header line is mostly 8 to 32 bytes, a value under 8: copied as two overlapping words, not
// by a call.
inline void CopyLine(char* to, std::string_view line) {
  const char* from = line.data();
  const size_t n = line.size();
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n > 16 && n <= 32) {
    char a[16], b[16];
    std::memcpy(a, from, 16);
    std::memcpy(b, from + n - 16, 16);
    std::memcpy(to, a, 16);
    std::memcpy(to + n - 16, b, 16);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n > 0 && n < 4) {  // the first, middle and last bytes cover it
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  } else if (n > 32) {
    std::memcpy(to, from, n);
  }
}

}  // namespace

ManagerBlock::ManagerBlock(const ManagerBlock& other) { CopyFrom(other); }

ManagerBlock::ManagerBlock(ManagerBlock&& other) noexcept { MoveFrom(other); }

ManagerBlock& ManagerBlock::operator=(const ManagerBlock& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

ManagerBlock& ManagerBlock::operator=(ManagerBlock&& other) noexcept {
  if (this != &other) MoveFrom(other);
  return *this;
}

void ManagerBlock::CopyFrom(const ManagerBlock& other) {
  Clear();
  if (!other.Empty()) Reserve(other.used_);
  if (other.used_) std::memcpy(text_.get(), other.text_.get(), other.used_);
  used_ = other.used_;
  size_ = other.size_;
  lines_ = other.lines_;
  headers_ = other.headers_;
  Rebase(other.text_.get(), text_.get());
  tracked_found_ = other.tracked_found_;
  unusual_ = other.unusual_;
  std::memcpy(tracked_, other.tracked_, sizeof tracked_);
}

void ManagerBlock::MoveFrom(ManagerBlock& other) {
  text_ = std::move(other.text_);
  size_ = std::exchange(other.size_, 0);
  lines_ = std::exchange(other.lines_, 0);
  used_ = std::exchange(other.used_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  headers_ = std::move(other.headers_);
  tracked_found_ = other.tracked_found_;
  unusual_ = other.unusual_;
  std::memcpy(tracked_, other.tracked_, sizeof tracked_);
  other.Clear();
}

void ManagerBlock::Reserve(size_t more) {
  if (capacity_ - used_ >= more && text_) return;
  const size_t capacity = std::max({capacity_ * 2, used_ + more, size_t{512}});
  auto grown = std::make_unique_for_overwrite<char[]>(capacity);
  if (used_) std::memcpy(grown.get(), text_.get(), used_);
  if (text_) Rebase(text_.get(), grown.get());
  text_ = std::move(grown);
  capacity_ = capacity;
}

[[gnu::always_inline]] inline char* ManagerBlock::Grow(size_t size) {
  if (capacity_ - used_ < size || !text_) [[unlikely]]
    Reserve(size);
  char* at = text_.get() + used_;
  used_ += size;
  return at;
}

std::string_view ManagerBlock::TrackedText(Name name) { return kTrackedTexts[name]; }

std::string_view ManagerBlock::Find(std::string_view name) const {
  const int tracked = TrackedOf(name);
  if (tracked >= 0) return Tracked(static_cast<Name>(tracked));
  for (const Header& header : headers_)
    if (SameNameAscii(header.name, name)) return header.value;
  return {};
}

bool ManagerBlock::Has(std::string_view name) const {
  const int tracked = TrackedOf(name);
  if (tracked >= 0) return (tracked_found_ >> tracked) & 1;
  for (const Header& header : headers_)
    if (SameNameAscii(header.name, name)) return true;
  return false;
}

void ManagerBlock::AddLine(std::string_view line) {
  const size_t colon = ColonIn(line);
  if (colon == line.size()) {
    Add(line, {});
    return;
  }
  const size_t value_at = ValueAt(line, colon);
  const int tracked = line.size() >= 8 && colon ? TrackedAtLineStart(line, colon)
                                                : TrackedOf(line.substr(0, colon));
  // The line goes in with one copy; the colon and spaces between are left out of the views.
  char* at = Grow(line.size());
  CopyLine(at, line);
  size_ += line.size();
  Index(at, value_at, line.size() - value_at, colon, tracked);
}

void ManagerBlock::AddTrackedValue(std::string_view line) {
  const size_t colon = ColonIn(line);
  const int tracked = line.size() >= 8 && colon && colon < line.size()
                          ? TrackedAtLineStart(line, colon)
                          : TrackedOf(line.substr(0, colon));
  KeepValue(line, colon, tracked);
}

[[gnu::always_inline]] inline void ManagerBlock::AddTrackedValue(std::string_view line,
                                                                 LineShape& shape) {
  if (shape.Fits(line)) {
    KeepValue(line, shape.size, shape.tracked == tracked_header::kCount ? -1 : shape.tracked);
    return;
  }
  const size_t n = line.size();
  const size_t colon = ColonIn(line);
  const int tracked = n >= 8 && colon && colon < n ? TrackedAtLineStart(line, colon)
                                                   : TrackedOf(line.substr(0, colon));
  shape = {};
  if (colon && colon < n && colon <= LineShape::kLongestName) {
    shape.size = static_cast<uint8_t>(colon);
    shape.head = WordAt(line, 0, std::min<size_t>(colon, 8));
    shape.middle = colon > 16 ? WordAt(line, 8, 8) : 0;
    shape.tail = colon > 8 ? WordAt(line, colon - 8, 8) : 0;
    const bool kept = tracked >= 0 && (keep_names_ >> tracked) & 1;
    shape.tracked = static_cast<uint8_t>(kept ? tracked : tracked_header::kCount);
  }
  KeepValue(line, colon, tracked);
}

[[gnu::always_inline]] inline void ManagerBlock::KeepValue(std::string_view line, size_t colon,
                                                           int tracked) {
  const size_t n = line.size();
  size_ += n;  // counted whether kept or not
  // Only the names asked for, and of each the first.
  if (tracked < 0 || !((keep_names_ & ~tracked_found_) >> tracked & 1)) return;
  const size_t value_at = ValueAt(line, colon);
  // ValueAt lands two past the colon only past one space and no more.
  unusual_ |= uint32_t{value_at != colon + 2} << tracked;
  const size_t size = n - value_at;
  char* at = Grow(size);
  CopyLine(at, line.substr(value_at));
  tracked_[tracked] = {static_cast<uint32_t>(at - text_.get()), static_cast<uint32_t>(size)};
  tracked_found_ |= uint32_t{1} << tracked;
}

void ManagerBlock::KeepShapedValue(std::string_view line, const LineShape& shape) {
  KeepValue(line, shape.size, shape.tracked);
}

void ManagerBlock::Add(std::string_view name, std::string_view value) {
  char* at = Grow(name.size() + value.size());
  if (!name.empty()) std::memcpy(at, name.data(), name.size());
  if (!value.empty()) std::memcpy(at + name.size(), value.data(), value.size());
  size_ += name.size() + value.size();
  Index(at, name.size(), value.size(), name.size(), TrackedOf(name));
}

[[gnu::always_inline]] inline void ManagerBlock::Index(const char* at, size_t value_at,
                                                       size_t value_size, size_t name_size,
                                                       int tracked) {
  headers_.push_back(
      {std::string_view(at, name_size), std::string_view(at + value_at, value_size)});
  // Branch-free: an untracked name, or a repeated one, writes the spare entry.
  const uint32_t bit = tracked >= 0 ? uint32_t{1} << tracked : 0;
  const bool first = (bit & ~tracked_found_) != 0;
  tracked_[first ? tracked : tracked_header::kCount] = {
      static_cast<uint32_t>(at + value_at - text_.get()), static_cast<uint32_t>(value_size)};
  tracked_found_ |= bit;
}

void ManagerBlock::Rebase(const char* from, const char* to) {
  if (from == to) return;
  for (Header& header : headers_) {
    header.name = std::string_view(to + (header.name.data() - from), header.name.size());
    header.value = std::string_view(to + (header.value.data() - from), header.value.size());
  }
}

void ManagerBlock::Clear() {
  size_ = 0;
  lines_ = 0;
  used_ = 0;
  headers_.clear();
  tracked_found_ = 0;
  unusual_ = 0;
}

BlockReader::BlockReader(Keep keep, std::span<const EventRead> events) : BlockReader(keep) {
  events_ = events;
  filtered_ = true;
}

BlockReader::BlockShape* BlockReader::ShapeOf(uint64_t key) {
  for (size_t i = 0; i < kShapes; ++i)
    if (shapes_[i].key == key) return &shapes_[i];
  // A new kind takes the place of the kind learnt longest ago; what that one learnt is left,
  // as every line is checked anyway.
  BlockShape& shape = shapes_[next_shape_];
  next_shape_ = (next_shape_ + 1) % kShapes;
  shape.key = key;
  return &shape;
}

namespace {
// A block that is not an event (an answer): every tracked name kept.
constexpr EventRead kAnyBlock{};
constexpr size_t kEventColon = 5;  // "Event: "
}  // namespace

const EventRead* BlockReader::ReadOf(std::string_view first_line) const {
  constexpr std::string_view kEvent = "Event: ";
  if (!filtered_ || first_line.substr(0, kEvent.size()) != kEvent) return &kAnyBlock;
  const std::string_view name = first_line.substr(kEvent.size());
  for (const EventRead& read : events_)
    if (name == read.name) return &read;
  return nullptr;
}

void BlockReader::BeginBlock(const EventRead& read) {
  block_.keep_names_ = keep_ == Keep::kTrackedOnly ? read.names : tracked_header::kAllNames;
  read_ = &read;
  screened_ = read.only_if;
}

void BlockReader::Screen() {
  const std::string_view value = block_.Tracked(static_cast<tracked_header::Name>(screened_));
  screened_ = tracked_header::kCount;
  if (value == read_->values[0] || value == read_->values[1]) return;
  // Not read: nothing of it is kept, and its lines are not counted.
  block_.Clear();
  lines_ = 0;
  reading_shaped_ = false;
  passing_over_ = true;
}

BlockReader::BlockReader(Keep keep) : keep_(keep) {
  if (keep_ == Keep::kTrackedOnly) {
    shapes_ = std::make_unique<BlockShape[]>(kShapes);
    shape_ = shapes_.get();
  }
}

const ManagerBlock* BlockReader::Take(std::string_view line) {
  if (done_) {
    block_.Clear();
    done_ = false;
  }
  if (line.empty()) {
    reading_shaped_ = false;
    at_block_start_ = true;
    BeginBlock(kAnyBlock);
    if (passing_over_) {
      passing_over_ = false;
      return nullptr;
    }
    if (oversized_) {
      oversized_ = false;
      lines_ = 0;
      return nullptr;
    }
    block_.lines_ = lines_;
    lines_ = 0;
    if (block_.Empty()) {
      // Nothing kept, but its untracked lines were counted: the next block starts from none.
      block_.Clear();
      return nullptr;
    }
    done_ = true;
    return &block_;
  }
  if (passing_over_ || oversized_) return nullptr;
  if (at_block_start_) {
    at_block_start_ = false;
    const EventRead* read = ReadOf(line);
    if (!read) {
      passing_over_ = true;
      return nullptr;
    }
    BeginBlock(*read);
  }
  if (++lines_ > kMaxLines || block_.Bytes() + line.size() > kMaxBytes) {
    reading_shaped_ = false;
    oversized_ = true;
    ++dropped_;
    block_.Clear();
    return nullptr;
  }
  if (keep_ == Keep::kTrackedOnly) {
    if (lines_ == 1) {
      // Blocks of one kind (the same first line) come with their names in the same order.
      // ("Event: DialBegin": the name is in the last eight bytes.)
      const size_t n = line.size();
      uint64_t head = 0, tail = 0;
      std::memcpy(&head, line.data(), std::min<size_t>(n, 8));
      if (n > 8) std::memcpy(&tail, line.data() + n - 8, 8);
      const uint64_t key = (head ^ std::rotl(tail, 29) ^ n) * 0x9E3779B97F4A7C15u;
      shape_ = ShapeOf(key);
      if (shape_->names != block_.keep_names_) {
        // Learnt keeping other names (two kinds of one hash): learnt again.
        std::fill(std::begin(shape_->lines), std::end(shape_->lines), ManagerBlock::LineShape{});
        shape_->names = block_.keep_names_;
      }
      if (read_ != &kAnyBlock)  // "Event: " and a name listed
        block_.KeepValue(line, kEventColon, tracked_header::kEvent);
      else
        block_.AddTrackedValue(line);
      reading_shaped_ = true;
    } else if (lines_ - 2 < BlockShape::kLines) {
      block_.AddTrackedValue(line, shape_->lines[lines_ - 2]);
    } else {
      block_.AddTrackedValue(line);
    }
  } else {
    block_.AddLine(line);
  }
  if (screened_ != tracked_header::kCount && (block_.tracked_found_ >> screened_) & 1) Screen();
  return nullptr;
}

void BlockReader::LineDropped() {
  if (passing_over_) return;  // nothing of that block is read
  reading_shaped_ = false;
  at_block_start_ = false;
  if (done_) {
    block_.Clear();
    done_ = false;
  }
  if (!oversized_) ++dropped_;
  oversized_ = true;
  block_.Clear();
}

void BlockReader::Reset() {
  reading_shaped_ = false;
  BeginBlock(kAnyBlock);
  block_.Clear();
  lines_ = 0;
  at_block_start_ = true;
  passing_over_ = false;
  oversized_ = false;
  done_ = false;
}

void BlockReader::ResetInsideBlock() {
  Reset();
  at_block_start_ = false;
}

}  // namespace dorvex
