// The journal's records waiting for the host, each one's JSON object made once as it comes.
// Past the cap the oldest go, and one marker {"event":"overflow","dropped":N} leading the host's
// array counts them. A queue is handed on whole (a move, whatever it holds), merged into another
// that waits longer (Append), and written out once, when the host takes it.
//
//   RecordQueue waiting;
//   waiting.Push(record.ToJson());
//   kept.Append(waiting.Take());             // kept's records first, then waiting's
//   std::string array = kept.ToJsonArray();  // "[{"event":"overflow",...},{...},...]" or "[]"
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace dorvex {

class RecordQueue {
 public:
  static constexpr size_t kMaxRecords = 10000;

  explicit RecordQueue(size_t cap = kMaxRecords) : cap_(cap) {}
  // A moved-from queue is empty, with nothing dropped, and keeps its cap.
  RecordQueue(RecordQueue&& other) noexcept;
  RecordQueue& operator=(RecordQueue&& other) noexcept;
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;

  // One record's JSON object, the newest.
  void Push(std::string object);
  // `newer`'s records after these, under this queue's cap: the oldest of both go first. Its
  // dropped count adds to this one's; `newer` is left empty.
  void Append(RecordQueue&& newer);
  // Everything here, leaving this queue empty.
  RecordQueue Take();
  void Clear();

  bool Empty() const { return records_.empty() && dropped_ == 0; }
  size_t Records() const { return records_.size(); }
  uint64_t Dropped() const { return dropped_; }
  size_t Cap() const { return cap_; }
  // The elements of the host's array: the records, and the marker when some were dropped.
  size_t Waiting() const { return records_.size() + (dropped_ ? 1 : 0); }

  // The host's array, oldest first, led by the overflow marker when some were dropped.
  std::string ToJsonArray() const;

 private:
  std::deque<std::string> records_;
  uint64_t dropped_ = 0;
  size_t cap_;
};

}  // namespace dorvex
