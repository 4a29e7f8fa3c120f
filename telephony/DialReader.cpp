#include "telephony/DialReader.h"

namespace dorvex {
namespace {

constexpr std::string_view kDialEvent = "Event: Dial";
constexpr std::string_view kDialBeginEvent = "Event: DialBegin";

// Whether a line holds a field name. The names searched here contain no regular-expression
// metacharacters, so a pattern search would find exactly what a substring search finds; the
// substring search is used because it is much cheaper.
bool Holds(std::string_view line, std::string_view text) {
  return line.find(text) != std::string_view::npos;
}

// The fixed lines are cut by count, whatever the characters are.
std::string_view DropFirst(std::string_view text, size_t count) {
  return count >= text.size() ? std::string_view() : text.substr(count);
}

std::string_view CutAtDash(std::string_view text) { return text.substr(0, text.find('-')); }

bool SameNameAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool DialReader::Feed(std::string_view line, std::vector<DialCall>& calls) {
  switch (state_) {
    case State::kIdle:
      if (line == kDialEvent) {
        state_ = State::kDial;
        lines_ = 1;
      } else if (line == kDialBeginEvent) {
        state_ = State::kDialBegin;
        lines_ = 1;
        hasChannel_ = hasDestChannel_ = hasCallerIdNum_ = hasLinkedid_ = false;
        destChannel_.clear();
        callerIdNum_.clear();
        linkedid_.clear();
      }
      return true;

    case State::kDial:
      // Lines 2 to 5 are taken whatever they hold, another "Event: Dial" included.
      ++lines_;
      if (lines_ == 4) {
        line4_.assign(line);
      } else if (lines_ == 5) {
        FinishDial(line, calls);
        state_ = State::kIdle;
      }
      return false;

    case State::kDialBegin:
      if (line.empty()) {
        FinishDialBegin(calls);
        state_ = State::kIdle;
      } else if (++lines_ > kMaxHeaderLines) {
        state_ = State::kOversized;
        destChannel_.clear();
        callerIdNum_.clear();
        linkedid_.clear();
      } else {
        ReadHeader(line);
      }
      return true;

    case State::kOversized:
      if (line.empty()) state_ = State::kIdle;
      return true;
  }
  return true;
}

void DialReader::Reset() {
  state_ = State::kIdle;
  lines_ = 0;
  line4_.clear();
  destChannel_.clear();
  callerIdNum_.clear();
  linkedid_.clear();
}

void DialReader::FinishDial(std::string_view line5, std::vector<DialCall>& calls) {
  const std::string_view line4 = line4_;
  // Shape A: "Destination: SIP/<peer>-..." then "CallerID: <caller>".
  if (Holds(line4, "Destination:") && Holds(line5, "CallerID:")) {
    calls.push_back(
        {std::string(DropFirst(line5, 10)), std::string(CutAtDash(DropFirst(line4, 17)))});
  }
  // Shape B, tested whatever shape A found: "Channel: SIP/<caller>-..." then
  // "Destination: SIP/<peer>-...".
  if (Holds(line4, "Channel:") && Holds(line5, "Destination:")) {
    calls.push_back({std::string(CutAtDash(DropFirst(line4, 13))),
                     std::string(CutAtDash(DropFirst(line5, 17)))});
  }
  line4_.clear();
}

void DialReader::ReadHeader(std::string_view line) {
  const size_t colon = line.find(": ");
  if (colon == std::string_view::npos) return;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = line.substr(colon + 2);
  // The first occurrence of a name wins.
  if (!hasChannel_ && SameNameAscii(name, "Channel")) {
    hasChannel_ = true;
  } else if (!hasDestChannel_ && SameNameAscii(name, "DestChannel")) {
    hasDestChannel_ = true;
    destChannel_.assign(value);
  } else if (!hasCallerIdNum_ && SameNameAscii(name, "CallerIDNum")) {
    hasCallerIdNum_ = true;
    callerIdNum_.assign(value);
  } else if (!hasLinkedid_ && SameNameAscii(name, "Linkedid")) {
    hasLinkedid_ = true;
    linkedid_.assign(value);
  }
}

void DialReader::ContinueDialBegin(size_t lines, const DialBeginHeaders& so_far) {
  state_ = lines > kMaxHeaderLines ? State::kOversized : State::kDialBegin;
  lines_ = lines;
  hasChannel_ = so_far.channel.data() != nullptr;
  hasDestChannel_ = so_far.dest_channel.data() != nullptr;
  hasCallerIdNum_ = so_far.caller.data() != nullptr;
  hasLinkedid_ = so_far.linkedid.data() != nullptr;
  destChannel_.assign(so_far.dest_channel);
  callerIdNum_.assign(so_far.caller);
  linkedid_.assign(so_far.linkedid);
}

void DialReader::AppendDialBeginCall(const DialBeginHeaders& block, std::vector<DialCall>& calls) {
  // Without Channel the exchange itself places the leg (the first leg of an Originate): no caller.
  if (!block.channel.data() || !block.dest_channel.data() || !block.caller.data()) return;
  // "PJSIP/102-00000002", "SIP/102-00000002" -> "102"; "Local/102@ctx-0000;1" -> "102@ctx".
  std::string_view peer = block.dest_channel;
  const size_t slash = peer.find('/');
  if (slash != std::string_view::npos) peer.remove_prefix(slash + 1);
  calls.push_back(
      {std::string(block.caller), std::string(CutAtDash(peer)), std::string(block.linkedid)});
}

void DialReader::FinishDialBegin(std::vector<DialCall>& calls) {
  // A string's view is never null, even when empty: only a missing header reads as none.
  const auto value = [](bool has, std::string_view text) {
    return has ? text : std::string_view();
  };
  AppendDialBeginCall({value(hasChannel_, ""), value(hasDestChannel_, destChannel_),
                       value(hasCallerIdNum_, callerIdNum_), linkedid_},
                      calls);
  destChannel_.clear();
  callerIdNum_.clear();
  linkedid_.clear();
}

}  // namespace dorvex
