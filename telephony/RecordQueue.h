// The journal's records waiting for the host, each one's JSON object made once as it comes.
// Past the cap the oldest go, and one marker {"event":"overflow","dropped":N} leading the host's
// array counts them. A queue is handed on whole (a move, whatever it holds), merged into another
// that waits longer (Append), and written out once, when the host takes it.
//
//   RecordQueue waiting;
//   waiting.Push(record.ToJson());          // or PushWritten, writing it in place
//   kept.Append(waiting.Take());             // kept's records first, then waiting's
//   std::string array = kept.ToJsonArray();  // "[{"event":"overflow",...},{...},...]" or "[]"
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
  void Push(std::string_view object);
  // The same, written by `write(std::string& out)` appending it to `out`: no string of its own.
  template <typename Write>
  void PushWritten(Write write) {
    const size_t start = BeginRecord();
    write(text_);
    EndRecord(start);
  }
  // `newer`'s records after these, under this queue's cap: the oldest of both go first. Its
  // dropped count adds to this one's; `newer` is left empty.
  void Append(RecordQueue&& newer);
  // Everything here, leaving this queue empty.
  RecordQueue Take();
  void Clear();

  bool Empty() const { return Records() == 0 && dropped_ == 0; }
  size_t Records() const { return starts_.size() - first_; }
  uint64_t Dropped() const { return dropped_; }
  size_t Cap() const { return cap_; }
  // The elements of the host's array: the records, and the marker when some were dropped.
  size_t Waiting() const { return Records() + (dropped_ ? 1 : 0); }

  // The host's array, oldest first, led by the overflow marker when some were dropped.
  std::string ToJsonArray() const;

 private:
  // The separator before a new record; where it begins.
  size_t BeginRecord();
  void EndRecord(size_t start);
  void DropOldest(size_t count);

  // The records back to back, a comma between, as the host's array holds them; the oldest
  // `first_` were dropped, their text let go now and then.
  std::string text_;
  std::vector<size_t> starts_;  // where each record begins in text_
  size_t first_ = 0;
  uint64_t dropped_ = 0;
  size_t cap_;
};

}  // namespace dorvex
