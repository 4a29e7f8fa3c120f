/*
 * Holds finished JSON texts in a deque bounded by a cap, counting each one it discards from the
 * old end. Merging and handing over carry that count along with the records, so the written array
 * can still report the loss. Nothing here locks.
 */
#include "telephony/RecordQueue.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

namespace dorvex {
namespace {

constexpr std::string_view kMarker = "{\"event\":\"overflow\",\"dropped\":";

}  // namespace

RecordQueue::RecordQueue(RecordQueue&& other) noexcept
    : records_(std::move(other.records_)),
      dropped_(std::exchange(other.dropped_, 0)),
      cap_(other.cap_) {
  // A moved-from deque is valid but its contents are unspecified, so emptiness is made certain
  // here.
  other.records_.clear();
}

RecordQueue& RecordQueue::operator=(RecordQueue&& other) noexcept {
  if (this != &other) {
    records_ = std::move(other.records_);
    other.records_.clear();
    dropped_ = std::exchange(other.dropped_, 0);
    cap_ = other.cap_;
  }
  return *this;
}

void RecordQueue::Push(std::string object) {
  records_.push_back(std::move(object));
  if (records_.size() > cap_) {
    records_.pop_front();
    ++dropped_;
  }
}

void RecordQueue::Append(RecordQueue&& newer) {
  // Merging with itself would end in the final clear and lose every record.
  if (&newer == this) return;
  dropped_ += std::exchange(newer.dropped_, 0);
  std::deque<std::string>& more = newer.records_;
  // What goes is dropped before anything moves: ours first, then newer's own oldest.
  size_t excess = records_.size() + more.size() > cap_ ? records_.size() + more.size() - cap_ : 0;
  // With cap 3, 2 records here and 5 in newer, excess is 4: both of ours go, newer's first 2 are
  // skipped, and dropped_ grows by 4.
  const size_t ours = std::min(excess, records_.size());
  records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(ours));
  excess -= ours;
  dropped_ += ours + excess;
  if (records_.empty() && excess == 0) {
    records_.swap(more);  // the common hand-over: nothing to copy
  } else {
    records_.insert(records_.end(),
                    std::make_move_iterator(more.begin() + static_cast<std::ptrdiff_t>(excess)),
                    std::make_move_iterator(more.end()));
  }
  more.clear();
}

RecordQueue RecordQueue::Take() {
  RecordQueue taken(cap_);
  taken.records_.swap(records_);
  taken.dropped_ = std::exchange(dropped_, 0);
  return taken;
}

void RecordQueue::Clear() {
  records_.clear();
  dropped_ = 0;
}

std::string RecordQueue::ToJsonArray() const {
  // A 64-bit count has at most 20 digits; the closing brace makes 21.
  size_t size = 2 + kMarker.size() + 21;  // the brackets, the marker and its count
  for (const std::string& record : records_) size += record.size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  if (dropped_) {
    out += kMarker;
    out += std::to_string(dropped_);
    out += '}';
  }
  for (const std::string& record : records_) {
    // Anything after the bracket, marker or record, needs a comma.
    if (out.size() > 1) out += ',';
    out += record;
  }
  out += ']';
  return out;
}

}  // namespace dorvex
