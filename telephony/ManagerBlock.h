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
#include <string>
#include <string_view>
#include <vector>

namespace dorvex {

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
  // The header lines in the order they came. Valid until the block is changed.
  const std::vector<Header>& Headers() const { return headers_; }
  bool Empty() const { return headers_.empty(); }
  size_t Bytes() const { return text_.size(); }

  // Adds one line: "Name: value" (spaces after the colon skipped); a line without a colon is a
  // name with an empty value (the greeting line, for one).
  void AddLine(std::string_view line);
  void Add(std::string_view name, std::string_view value);
  void Clear();

 private:
  void Reindex();

  std::string text_;  // every name and value, back to back; headers_ points into it
  std::vector<Header> headers_;
  std::vector<uint32_t> offsets_;  // name start, name size, value start, value size per header
};

class BlockReader {
 public:
  // A block of more lines or bytes than these is dropped, up to its empty line.
  static constexpr size_t kMaxLines = 256;
  static constexpr size_t kMaxBytes = 64 * 1024;

  // Takes one line, its terminator removed. At the empty line that ends a non-empty block,
  // returns that block (valid until the next call); otherwise nullptr.
  const ManagerBlock* Feed(std::string_view line);
  // The line buffer dropped a line too long to keep (LineBuffer::Take::kTooLong): the block it
  // was part of is dropped, up to its empty line.
  void LineDropped();
  // A new connection: an unfinished block is dropped.
  void Reset();
  // Blocks dropped for their size since construction.
  uint64_t DroppedBlocks() const { return dropped_; }

 private:
  ManagerBlock block_;
  size_t lines_ = 0;
  bool oversized_ = false;
  bool done_ = false;  // block_ was handed back; cleared at the next line
  uint64_t dropped_ = 0;
};

}  // namespace dorvex
