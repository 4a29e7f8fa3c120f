// Feeds LineBuffer the way the manager connection does (chunks appended as they arrive, lines
// taken between them) and checks every result against a plain reference splitter of the whole
// stream, with the memory bounds the buffer promises.
//
// Input: byte 0 gives the number of plan bytes P (byte 0 % 32), then P plan bytes, then the
// source bytes. The plan is used in a cycle, one entry per step, until the source runs out:
//   0xFF      Clear()
//   otherwise take n = (p & 0x3F) + 1 source bytes; with 0x40, 256 * n bytes 'x' go in before
//             the last of them (so a few input bytes make an over-long line); Append it all in
//             one call; then with 0x80 take lines until none is left, else take at most one.
// With P == 0 the whole source is one chunk. Steps stop once kMaxStream bytes went in (the
// runs stay fast; it is still past the capacity the buffer keeps). Every line left is taken.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "telephony/LineBuffer.h"

namespace {

using dorvex::LineBuffer;
constexpr size_t kMax = LineBuffer::kMaxLineBytes;
// Held bytes of an over-long line: one past the limit is enough to know it is too long.
constexpr size_t kKeptOfLongLine = kMax + 1;
// A buffer that empties gives back memory above this (LineBuffer.cpp keeps up to 256 KiB).
constexpr size_t kEmptiedCapacityBound = 256 * 1024;
constexpr size_t kMaxStream = kEmptiedCapacityBound + 64 * 1024;

// The whole stream split at LF, and which lines have been handed out.
class ReferenceSplitter {
 public:
  ReferenceSplitter() { lines_.push_back({0, 0, false}); }

  void Append(const std::string& chunk) {
    const size_t from = stream_.size();
    stream_ += chunk;
    for (size_t pos = from; pos < stream_.size();) {
      const size_t lf = std::min(stream_.find('\n', pos), stream_.size());
      Line& tail = lines_.back();
      const bool held = lines_.size() - 1 >= next_;  // not a reported over-long tail
      if (held) buffered_ -= Kept(tail);
      tail.len += lf - pos;
      if (lf < stream_.size()) tail.complete = true;
      if (held) buffered_ += Kept(tail);
      if (!tail.complete) break;
      pos = lf + 1;
      lines_.push_back({pos, 0, false});
    }
  }

  // After Clear the next byte starts a fresh line, whatever the old tail was.
  void Clear() {
    lines_.push_back({stream_.size(), 0, false});
    next_ = lines_.size() - 1;
    buffered_ = 0;
  }

  // The next result; for a line, `text` is its bytes without the LF.
  LineBuffer::Take Take(std::string_view& text) {
    if (next_ >= lines_.size()) return LineBuffer::Take::kNone;  // a reported tail, no LF yet
    const Line& l = lines_[next_];
    if (!l.complete && l.len <= kMax) return LineBuffer::Take::kNone;
    ++next_;
    buffered_ -= Kept(l);
    if (l.len > kMax) return LineBuffer::Take::kTooLong;
    text = std::string_view(stream_).substr(l.start, l.len);
    return LineBuffer::Take::kLine;
  }

  // What a line's bytes read as: one CR before the LF dropped, bytes above 7F as '?'.
  static bool ReadsAs(std::u16string_view got, std::string_view bytes) {
    if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
    if (got.size() != bytes.size()) return false;
    for (size_t i = 0; i < bytes.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(bytes[i]);
      if (got[i] != (c > 0x7F ? u'?' : static_cast<char16_t>(c))) return false;
    }
    return true;
  }

  size_t Buffered() const { return buffered_; }
  bool HasCompleteLine() const { return next_ < lines_.size() && lines_[next_].complete; }
  bool Ready() const {
    return HasCompleteLine() || (next_ + 1 == lines_.size() && lines_[next_].len > kMax);
  }

 private:
  struct Line {
    size_t start, len;
    bool complete;
  };
  // Bytes the buffer holds of a line: one past the limit at most, and its LF.
  static size_t Kept(const Line& l) {
    return (l.len < kKeptOfLongLine ? l.len : kKeptOfLongLine) + (l.complete ? 1 : 0);
  }

  std::string stream_;
  std::vector<Line> lines_;  // the last one is the unfinished tail
  size_t next_ = 0;          // first line not handed out
  size_t buffered_ = 0;      // Kept() summed over the lines from next_ on
};

struct Harness {
  LineBuffer buffer;
  ReferenceSplitter model;
  size_t since_idle = 0;  // bytes appended since the buffer last held no ready line
  size_t appended = 0;

  void CheckState() {
    FUZZ_CHECK(buffer.BufferedBytes() == model.Buffered());
    FUZZ_CHECK(buffer.HasCompleteLine() == model.HasCompleteLine());
    FUZZ_CHECK(buffer.Ready() == model.Ready());
    FUZZ_CHECK(buffer.Empty() == (model.Buffered() == 0));
    // The unfinished line never holds more than one byte past the limit.
    if (!buffer.HasCompleteLine()) FUZZ_CHECK(buffer.BufferedBytes() <= kKeptOfLongLine);
    // The connection appends only while nothing is ready, so what it holds is at most one line
    // below the limit plus what it appended since.
    if (!buffer.Ready()) {
      FUZZ_CHECK(buffer.BufferedBytes() <= kMax);
      since_idle = 0;
    }
    FUZZ_CHECK(buffer.BufferedBytes() <= kMax + since_idle);
  }

  void Append(const std::string& chunk) {
    buffer.Append(chunk.data(), chunk.size());
    model.Append(chunk);
    since_idle += chunk.size();
    appended += chunk.size();
    CheckState();
  }

  // False when nothing was left to take.
  bool TakeOne() {
    std::u16string got = u"unset";
    std::string_view want;
    const LineBuffer::Take t = buffer.TakeLine(got);
    FUZZ_CHECK(t == model.Take(want));
    if (t == LineBuffer::Take::kLine) {
      FUZZ_CHECK(got.size() <= kMax);
      FUZZ_CHECK(got.find(u'\n') == std::u16string::npos);
      FUZZ_CHECK(ReferenceSplitter::ReadsAs(got, want));
    }
    if (buffer.Empty()) FUZZ_CHECK(buffer.Capacity() <= kEmptiedCapacityBound);
    CheckState();
    return t != LineBuffer::Take::kNone;
  }

  void TakeAll() {
    while (TakeOne()) {
    }
    FUZZ_CHECK(!buffer.Ready());
  }

  void Clear() {
    buffer.Clear();
    model.Clear();
    FUZZ_CHECK(buffer.Empty());
    CheckState();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t plan_size = data[0] % 32;
  if (size < 1 + plan_size) return 0;
  const uint8_t* plan = data + 1;
  const char* src = reinterpret_cast<const char*>(data + 1 + plan_size);
  size_t left = size - 1 - plan_size;

  Harness h;
  if (plan_size == 0) {
    h.Append(std::string(src, left));
  } else {
    bool consumes = false;
    for (size_t i = 0; i < plan_size; ++i) consumes |= plan[i] != 0xFF;
    for (size_t step = 0; consumes && left > 0 && h.appended < kMaxStream; ++step) {
      const uint8_t p = plan[step % plan_size];
      if (p == 0xFF) {
        h.Clear();
        continue;
      }
      size_t n = (p & 0x3Fu) + 1;
      if (n > left) n = left;
      std::string chunk(src, n);
      src += n;
      left -= n;
      if (p & 0x40) chunk.insert(chunk.size() - 1, 256 * n, 'x');
      h.Append(chunk);
      if (p & 0x80) {
        h.TakeAll();
      } else {
        h.TakeOne();
      }
    }
  }
  h.TakeAll();
  return 0;
}
