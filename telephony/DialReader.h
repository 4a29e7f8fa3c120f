// The session core's dial-block reader: fed the manager's lines one at a time, it finds the
// dial events among them and hands back who calls and which peer is dialled. It keeps an
// unfinished block between calls, so a block that arrives over several turns is still read once.
// No socket, no timer, no global state: the core moves the lines, this only reads them.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dorvex {

struct DialCall {
  std::string caller;  // the calling number, as the event gives it
  std::string peer;    // the dialled peer name; the core matches its extension against it
  // The exchange's id of the whole call (DialBegin's Linkedid): every leg of one call has the
  // same. Empty where the event has none ("Event: Dial").
  std::string linkedid = {};
  friend bool operator==(const DialCall&, const DialCall&) = default;
};

// Of the headers a DialBegin block has had so far, the first value of each name the dial reader
// reads; a view with a null data() for a name not seen yet.
struct DialBeginHeaders {
  std::string_view channel, dest_channel, caller, linkedid;
};

class DialReader {
 public:
  // A DialBegin block of more header lines than this (its "Event:" line included) is dropped.
  static constexpr size_t kMaxHeaderLines = 128;

  // Takes one line, its terminator removed. Appends to `calls`, in order, every (caller, peer)
  // that a block completed by this line shows. Returns true when the line counts as one step of
  // a turn's bound: the four lines that follow "Event: Dial" belong to its step.
  bool Feed(std::string_view line, std::vector<DialCall>& calls);
  // Goes on with a DialBegin block whose first `lines` lines (its "Event:" line included)
  // another reader read, with `so_far` its headers: the next line is the block's next.
  void ContinueDialBegin(size_t lines, const DialBeginHeaders& so_far);
  // The call a finished DialBegin block shows, if any, appended to `calls`.
  static void AppendDialBeginCall(const DialBeginHeaders& block, std::vector<DialCall>& calls);
  // The connection was closed or reopened: an unfinished block is dropped.
  void Reset();
  bool InBlock() const { return state_ != State::kIdle; }

 private:
  enum class State {
    kIdle,
    kDial,       // inside the five fixed lines of "Event: Dial"
    kDialBegin,  // inside a DialBegin block, up to its empty line
    kOversized,  // a DialBegin block past the limit: skipped to its empty line
  };

  void FinishDial(std::string_view line5, std::vector<DialCall>& calls);
  void ReadHeader(std::string_view line);
  void FinishDialBegin(std::vector<DialCall>& calls);

  State state_ = State::kIdle;
  size_t lines_ = 0;  // lines of the current block read so far

  // "Event: Dial": only line 4 is needed before line 5 arrives.
  std::string line4_;

  // DialBegin: the first value of each header that matters.
  bool hasChannel_ = false;
  bool hasDestChannel_ = false;
  bool hasCallerIdNum_ = false;
  bool hasLinkedid_ = false;
  std::string destChannel_;
  std::string callerIdNum_;
  std::string linkedid_;
};

}  // namespace dorvex
