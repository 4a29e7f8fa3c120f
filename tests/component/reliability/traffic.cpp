/*
 * Builds the byte streams that a fake exchange sends, together with the caller list the component
 * should report, and runs the host's loop until they have arrived. Traffic grows bytes and callers
 * side by side, the chop functions cut the bytes into pieces, and Drain waits on the Watched
 * pairs.
 */
#include "component/reliability/traffic.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace dorvex::test {

Traffic& Traffic::Noise(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    bytes += "Event: Newexten\r\nChannel: SIP/101-00000000\r\n\r\n";
  }
  return *this;
}

Traffic& Traffic::Dial(const std::string& caller, const std::string& extra) {
  // The first, third and later odd calls write DialBegin, the even ones the older shape; Noise and
  // Raw do not shift this alternation.
  if (dials_++ % 2 == 0) {
    bytes += "Event: DialBegin\r\nPrivilege: call,all\r\n" + extra + "\r\nChannel: SIP/" + caller +
             "-00000001\r\nCallerIDNum: " + caller + "\r\nDestChannel: SIP/102-00000002\r\n\r\n";
  } else {
    // Lines 2 and 3 of this shape are not read: the extra header stands in for line 3.
    bytes += "Event: Dial\r\nPrivilege: call,all\r\n" + extra +
             "\r\nDestination: SIP/102-00000002\r\nCallerID: " + caller + "\r\n\r\n";
  }
  // The reader widens bytes above 7F to '?'.
  std::u16string expected;
  for (unsigned char b : caller) expected += b < 0x80 ? static_cast<char16_t>(b) : u'?';
  callers.push_back(expected);
  return *this;
}

Traffic& Traffic::Raw(const std::string& raw) {
  bytes += raw;
  return *this;
}

size_t Traffic::Lines() const {
  return static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

std::string CutOffDialBlock() {
  return "Event: DialBegin\r\nChannel: SIP/666-1\r\nCallerIDNum: 666\r\nDestChannel: SIP/102-9\r\n";
}

// The last piece may be shorter: 10 bytes by 4 give 4, 4 and 2. The size must be above zero, or
// the loop would not advance.
std::vector<std::string> Chop(const std::string& bytes, size_t size) {
  std::vector<std::string> out;
  for (size_t at = 0; at < bytes.size(); at += size) out.push_back(bytes.substr(at, size));
  return out;
}

std::vector<std::string> ChopLines(const std::string& bytes, size_t lines) {
  std::vector<std::string> out;
  size_t from = 0, count = 0;
  for (size_t at = bytes.find('\n'); at != std::string::npos; at = bytes.find('\n', at + 1)) {
    if (++count == lines) {
      out.push_back(bytes.substr(from, at + 1 - from));
      from = at + 1;
      count = 0;
    }
  }
  // Whatever follows the last full group goes out as its own piece, even without a final LF: five
  // lines by two give 2, 2 and 1.
  if (from < bytes.size()) out.push_back(bytes.substr(from));
  return out;
}

Watched::Watched(uint16_t port)
    : exchange(std::make_unique<fake::Exchange>(fake::kStreaming, port)) {
  // The exchange already exists here, so its real port can be asked for even when 0 was passed.
  EXPECT_TRUE(c.InitialiseOn(exchange->Port()));
}

Millis PumpUntil(const std::function<bool(Millis)>& done, Millis limit) {
  Millis passed{0};
#if defined(_WIN32)
  // The real timers run on the real clock.
  const auto start = std::chrono::steady_clock::now();
#endif
  // The condition is tested before the first step, so one that already holds returns 0. Steps are
  // whole, so a limit of 25 ms can return 30.
  while (!done(passed) && passed < limit) {
    PassTime(Millis(10));
#if defined(_WIN32)
    passed = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
#else
    passed += Millis(10);
#endif
  }
  return passed;
}

// The two lists run in parallel, so events needs an entry for each watched component. Running out
// of time is not reported; the caller's own checks on the events have to show it.
void Drain(const std::vector<Watched*>& watched, const std::vector<size_t>& events,
           std::chrono::seconds real_limit) {
  const auto give_up = std::chrono::steady_clock::now() + real_limit;
  auto finished = [&] {
    for (size_t i = 0; i < watched.size(); ++i) {
      // A count, not a copy of the records: the check runs every step.
      if (!watched[i]->exchange->Idle() || watched[i]->c.connection.EventCount() < events[i]) {
        return false;
      }
    }
    return true;
  };
  while (!finished() && std::chrono::steady_clock::now() < give_up) PassTime(Millis(10));
  PassTime(Millis(100));
}

}  // namespace dorvex::test
