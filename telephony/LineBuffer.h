// The manager connection's input side as plain data: bytes go in as they arrive, LF-terminated
// US-ASCII lines come out. No socket here, so the framing rules are tested by feeding bytes.
//
// Rules:
// - a line ends at LF; one CR directly before the LF is dropped; bytes above 7F read as '?';
// - at most kMaxLineBytes bytes (a CR counts) may precede the LF;
// - a longer line, complete or not, is reported once as too long and its bytes are dropped up to
//   and including its LF, so the next line starts after that LF. The unfinished line is never
//   kept beyond kMaxLineBytes + 1 bytes, so a peer streaming without LF cannot grow memory.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace dorvex {

class LineBuffer {
 public:
  static constexpr size_t kMaxLineBytes = 16384;

  enum class Take {
    kLine,     // a line was taken
    kNone,     // no complete line buffered
    kTooLong,  // the next line is longer than kMaxLineBytes; its bytes are dropped
  };

  // Appends received bytes.
  void Append(const char* data, size_t size);

  // Takes the next line, without its terminator, into `line`.
  Take TakeLine(std::u16string& line);
  // The same without a copy: `line` shows the line's bytes as received (bytes above 7F
  // included) until the next call on the buffer.
  Take TakeLineView(std::string_view& line);

  // True when TakeLine would give kLine or kTooLong.
  bool Ready() const { return start_ < complete_end_ || tail_capped_; }
  // True when a complete line (of any length) is buffered.
  bool HasCompleteLine() const { return start_ < complete_end_; }
  // True when no byte is buffered (neither a complete line nor the start of one).
  bool Empty() const { return start_ == data_.size(); }
  // Bytes held (for the memory bound).
  size_t BufferedBytes() const { return data_.size() - start_; }
  // Memory reserved by the buffer.
  size_t Capacity() const { return data_.capacity(); }

  void Clear();

 private:
  void Compact();

  std::string data_;          // data_[start_, complete_end_) complete lines, then the tail
  size_t start_ = 0;          // first unread byte
  size_t complete_end_ = 0;   // one past the last LF
  bool tail_capped_ = false;  // the tail went over the limit; its later bytes are dropped
  bool skipping_ = false;     // a too-long tail was reported; drop bytes up to the next LF
};

}  // namespace dorvex
