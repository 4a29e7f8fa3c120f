#include "telephony/DialReader.h"

namespace dorvex {
namespace {

constexpr std::u16string_view kDialEvent = u"Event: Dial";
constexpr std::u16string_view kDialBeginEvent = u"Event: DialBegin";

// Whether a line holds a field name. The names searched here contain no regular-expression
// metacharacters, so a pattern search would find exactly what a substring search finds; the
// substring search is used because it is much cheaper.
bool Holds(std::u16string_view line, std::u16string_view text) {
  return line.find(text) != std::u16string_view::npos;
}

// The fixed lines are cut by count, whatever the characters are.
std::u16string_view DropFirst(std::u16string_view text, size_t count) {
  return count >= text.size() ? std::u16string_view() : text.substr(count);
}

std::u16string_view CutAtDash(std::u16string_view text) { return text.substr(0, text.find(u'-')); }

bool SameNameAscii(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool DialReader::Feed(std::u16string_view line, std::vector<DialCall>& calls) {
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

void DialReader::FinishDial(std::u16string_view line5, std::vector<DialCall>& calls) {
  const std::u16string_view line4 = line4_;
  // Shape A: "Destination: SIP/<peer>-..." then "CallerID: <caller>".
  if (Holds(line4, u"Destination:") && Holds(line5, u"CallerID:")) {
    calls.push_back(
        {std::u16string(DropFirst(line5, 10)), std::u16string(CutAtDash(DropFirst(line4, 17)))});
  }
  // Shape B, tested whatever shape A found: "Channel: SIP/<caller>-..." then
  // "Destination: SIP/<peer>-...".
  if (Holds(line4, u"Channel:") && Holds(line5, u"Destination:")) {
    calls.push_back({std::u16string(CutAtDash(DropFirst(line4, 13))),
                     std::u16string(CutAtDash(DropFirst(line5, 17)))});
  }
  line4_.clear();
}

void DialReader::ReadHeader(std::u16string_view line) {
  const size_t colon = line.find(u": ");
  if (colon == std::u16string_view::npos) return;
  const std::u16string_view name = line.substr(0, colon);
  const std::u16string_view value = line.substr(colon + 2);
  // The first occurrence of a name wins.
  if (!hasChannel_ && SameNameAscii(name, u"Channel")) {
    hasChannel_ = true;
  } else if (!hasDestChannel_ && SameNameAscii(name, u"DestChannel")) {
    hasDestChannel_ = true;
    destChannel_.assign(value);
  } else if (!hasCallerIdNum_ && SameNameAscii(name, u"CallerIDNum")) {
    hasCallerIdNum_ = true;
    callerIdNum_.assign(value);
  } else if (!hasLinkedid_ && SameNameAscii(name, u"Linkedid")) {
    hasLinkedid_ = true;
    linkedid_.assign(value);
  }
}

void DialReader::FinishDialBegin(std::vector<DialCall>& calls) {
  // Without Channel the exchange itself places the leg (the first leg of an Originate): no caller.
  if (hasChannel_ && hasDestChannel_ && hasCallerIdNum_) {
    // "PJSIP/102-00000002", "SIP/102-00000002" -> "102"; "Local/102@ctx-0000;1" -> "102@ctx".
    std::u16string_view peer = destChannel_;
    const size_t slash = peer.find(u'/');
    if (slash != std::u16string_view::npos) peer.remove_prefix(slash + 1);
    calls.push_back({callerIdNum_, std::u16string(CutAtDash(peer)), linkedid_});
  }
  destChannel_.clear();
  callerIdNum_.clear();
  linkedid_.clear();
}

}  // namespace dorvex
