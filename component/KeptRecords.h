// The journal's records the component keeps between sessions: each session hands over its own
// (at most 10 000, led by an overflow marker when it dropped some) as it stops, and the host
// takes them all at once. Kept across any number of sessions, they are capped as one: past
// kMaxRecords the oldest go, and one marker {"event":"overflow","dropped":N} counts every record
// dropped, by a session or here.
//
//   kept.Add(session.TakeRecords());  // "[...]", as the session gives it
//   std::string all = kept.Take();    // "[...]", oldest first
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace dorvex {

class KeptRecords {
 public:
  // The same as a session's own cap.
  static constexpr size_t kMaxRecords = 10000;

  // A session's records as it hands them over: a JSON array of flat objects.
  void Add(std::string_view array);
  // Everything kept, as one array led by the overflow marker when any was dropped; then empty.
  std::string Take();
  bool Empty() const { return records_.empty() && dropped_ == 0; }
  size_t Records() const { return records_.size(); }
  uint64_t Dropped() const { return dropped_; }

 private:
  std::deque<std::string> records_;
  uint64_t dropped_ = 0;
};

}  // namespace dorvex
