#include "telephony/RecordQueue.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace dorvex {
namespace {

constexpr std::string_view kMarker = "{\"event\":\"overflow\",\"dropped\":";

// Dropped records' text is let go once there are this many, and as many as live ones.
constexpr size_t kCompactAt = 256;

}  // namespace

RecordQueue::RecordQueue(RecordQueue&& other) noexcept
    : text_(std::move(other.text_)),
      starts_(std::move(other.starts_)),
      first_(std::exchange(other.first_, 0)),
      dropped_(std::exchange(other.dropped_, 0)),
      cap_(other.cap_) {
  other.text_.clear();
  other.starts_.clear();
}

RecordQueue& RecordQueue::operator=(RecordQueue&& other) noexcept {
  if (this != &other) {
    text_ = std::move(other.text_);
    starts_ = std::move(other.starts_);
    other.text_.clear();
    other.starts_.clear();
    first_ = std::exchange(other.first_, 0);
    dropped_ = std::exchange(other.dropped_, 0);
    cap_ = other.cap_;
  }
  return *this;
}

size_t RecordQueue::BeginRecord() {
  if (Records() == 0) {
    text_.clear();
    starts_.clear();
    first_ = 0;
  } else {
    text_ += ',';
  }
  return text_.size();
}

void RecordQueue::EndRecord(size_t start) {
  starts_.push_back(start);
  if (Records() > cap_) DropOldest(1);
}

void RecordQueue::Push(std::string_view object) {
  const size_t start = BeginRecord();
  text_ += object;
  EndRecord(start);
}

void RecordQueue::DropOldest(size_t count) {
  count = std::min(count, Records());
  first_ += count;
  dropped_ += count;
  if (Records() == 0) {
    text_.clear();
    starts_.clear();
    first_ = 0;
  } else if (first_ >= kCompactAt && first_ >= Records()) {
    const size_t cut = starts_[first_];
    text_.erase(0, cut);
    starts_.erase(starts_.begin(), starts_.begin() + static_cast<std::ptrdiff_t>(first_));
    for (size_t& start : starts_) start -= cut;
    first_ = 0;
  }
}

void RecordQueue::Append(RecordQueue&& newer) {
  if (&newer == this) return;
  dropped_ += std::exchange(newer.dropped_, 0);
  // What goes is dropped before anything moves: ours first, then newer's own oldest.
  const size_t total = Records() + newer.Records();
  size_t excess = total > cap_ ? total - cap_ : 0;
  const size_t ours = std::min(excess, Records());
  DropOldest(ours);
  excess -= ours;
  dropped_ += excess;
  newer.first_ += excess;
  if (Records() == 0 && excess == 0) {
    // The common hand-over: nothing to copy.
    text_.swap(newer.text_);
    starts_.swap(newer.starts_);
    std::swap(first_, newer.first_);
  } else if (newer.Records() > 0) {
    const size_t from = newer.starts_[newer.first_];
    const size_t start = BeginRecord();
    text_.append(newer.text_, from, std::string::npos);
    for (size_t i = newer.first_; i < newer.starts_.size(); ++i)
      starts_.push_back(newer.starts_[i] - from + start);
  }
  newer.Clear();
}

RecordQueue RecordQueue::Take() {
  RecordQueue taken(cap_);
  taken.text_.swap(text_);
  taken.starts_.swap(starts_);
  taken.first_ = std::exchange(first_, 0);
  taken.dropped_ = std::exchange(dropped_, 0);
  return taken;
}

void RecordQueue::Clear() {
  text_.clear();
  starts_.clear();
  first_ = 0;
  dropped_ = 0;
}

std::string RecordQueue::ToJsonArray() const {
  const std::string_view records =
      Records() ? std::string_view(text_).substr(starts_[first_]) : std::string_view();
  std::string out;
  out.reserve(2 + kMarker.size() + 22 + records.size());  // the brackets, the marker, a comma
  out += '[';
  if (dropped_) {
    out += kMarker;
    out += std::to_string(dropped_);
    out += '}';
    if (!records.empty()) out += ',';
  }
  out += records;
  out += ']';
  return out;
}

}  // namespace dorvex
