#include "telephony/LineBuffer.h"

#include <cstring>

namespace dorvex {
namespace {

// Past this much consumed prefix the buffer is moved down, so a long-lived connection that is
// read steadily does not keep every byte it ever received.
constexpr size_t kCompactAfter = 64 * 1024;
// An emptied buffer that once held a burst gives its memory back.
constexpr size_t kKeepCapacity = 256 * 1024;

const char* FindLf(const char* from, const char* end) {
  return static_cast<const char*>(std::memchr(from, '\n', static_cast<size_t>(end - from)));
}

}  // namespace

void LineBuffer::Append(const char* data, size_t size) {
  const char* p = data;
  const char* const end = data + size;
  while (p < end) {
    if (skipping_ || tail_capped_) {
      const char* lf = FindLf(p, end);
      if (lf == nullptr) return;  // still inside the over-long line
      if (tail_capped_) {
        // The capped tail becomes a complete (too long) line, reported when it is taken.
        data_.push_back('\n');
        complete_end_ = data_.size();
        tail_capped_ = false;
      }
      skipping_ = false;
      p = lf + 1;
      continue;
    }
    // Accept whole lines in one run and copy them at once; cut only at an over-long line.
    const char* run = p;
    const char* run_complete_end = nullptr;  // one past the last LF inside the run
    size_t line_len = data_.size() - complete_end_;
    bool capped = false;
    while (p < end) {
      const char* lf = FindLf(p, end);
      const size_t part = static_cast<size_t>((lf ? lf : end) - p);
      if (line_len + part > kMaxLineBytes) {
        // Keep one byte past the limit (enough to know the line is too long), drop the rest.
        const size_t keep = kMaxLineBytes + 1 - line_len;
        const size_t before = data_.size();
        data_.append(run, static_cast<size_t>(p - run) + keep);
        if (run_complete_end) complete_end_ = before + static_cast<size_t>(run_complete_end - run);
        if (lf) {
          data_.push_back('\n');
          complete_end_ = data_.size();
          p = lf + 1;
        } else {
          tail_capped_ = true;
          p = end;
        }
        capped = true;
        break;
      }
      if (lf == nullptr) {
        p = end;
        break;
      }
      p = lf + 1;
      run_complete_end = p;
      line_len = 0;
    }
    if (!capped) {
      const size_t before = data_.size();
      data_.append(run, static_cast<size_t>(p - run));
      if (run_complete_end) complete_end_ = before + static_cast<size_t>(run_complete_end - run);
    }
  }
}

LineBuffer::Take LineBuffer::TakeLine(std::u16string& line) {
  if (start_ < complete_end_) {
    const char* begin = data_.data() + start_;
    const char* lf = FindLf(begin, data_.data() + complete_end_);
    const size_t len = static_cast<size_t>(lf - begin);
    start_ += len + 1;
    if (len > kMaxLineBytes) {
      Compact();
      return Take::kTooLong;
    }
    size_t n = len;
    if (n > 0 && begin[n - 1] == '\r') --n;
    line.resize(n);
    char16_t* out = line.data();
    // Widen first (a loop the compiler vectorises), then mend the rare bytes above 7F.
    unsigned char high = 0;
    for (size_t i = 0; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(begin[i]);
      out[i] = c;
      high |= c;
    }
    if (high & 0x80) {
      for (size_t i = 0; i < n; ++i) {
        if (out[i] > 0x7F) out[i] = u'?';
      }
    }
    Compact();
    return Take::kLine;
  }
  if (tail_capped_) {
    data_.resize(complete_end_);
    tail_capped_ = false;
    skipping_ = true;
    Compact();
    return Take::kTooLong;
  }
  return Take::kNone;
}

LineBuffer::Take LineBuffer::TakeLineView(std::string_view& line) {
  Compact();  // before, not after: the view must stay valid until the next call
  if (start_ < complete_end_) {
    const char* begin = data_.data() + start_;
    const char* lf = FindLf(begin, data_.data() + complete_end_);
    const size_t len = static_cast<size_t>(lf - begin);
    start_ += len + 1;
    if (len > kMaxLineBytes) return Take::kTooLong;
    size_t n = len;
    if (n > 0 && begin[n - 1] == '\r') --n;
    line = std::string_view(begin, n);
    return Take::kLine;
  }
  if (tail_capped_) {
    data_.resize(complete_end_);
    tail_capped_ = false;
    skipping_ = true;
    return Take::kTooLong;
  }
  return Take::kNone;
}

void LineBuffer::Clear() {
  std::string().swap(data_);
  start_ = complete_end_ = 0;
  tail_capped_ = skipping_ = false;
}

void LineBuffer::Compact() {
  if (start_ == data_.size()) {
    if (data_.capacity() > kKeepCapacity) {
      std::string().swap(data_);
    } else {
      data_.clear();
    }
    start_ = complete_end_ = 0;
  } else if (start_ >= kCompactAfter && start_ >= data_.size() / 2) {
    data_.erase(0, start_);
    complete_end_ -= start_;
    start_ = 0;
  }
}

}  // namespace dorvex
