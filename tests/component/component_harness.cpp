/*
 * Lets tests drive a hosted component and pass timer time while they wait for it. PassTime is what
 * lets timers fall due, and PumpUntil repeats it in 10 ms slices until a condition holds. The
 * Component methods forward to the hosted component and reduce its answers to plain values,
 * checking them with gtest on the way. The library is started once for the whole test program,
 * through a gtest environment.
 */
#include "component/component_harness.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace dorvex::test {

void PassTime(Millis span) {
#if defined(_WIN32)
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // Wakes on new input or after 1 ms, so the deadline above is still checked when no message
    // comes.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
  }
#else
  // Steps are whole, so a span of 25 ms moves the clock by 30 ms; a span of zero moves nothing.
  for (Millis t{0}; t < span; t += Millis(10)) {
    AdvanceTestClock(Millis(10));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
#endif
}

bool PumpUntil(const std::function<bool()>& done, Millis real_limit) {
  const auto end = std::chrono::steady_clock::now() + real_limit;
  // The condition is tested before the limit: one that already holds gives true with no time
  // passed, and one met in the last slice still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    PassTime(Millis(10));
  }
  return true;
}

namespace {
// The library's start-up, as the DLL's load would run it. Natively the components run on the
// test clock, which PassTime moves; under Wine on real time, through the message loop that
// PassTime pumps.
struct Library : ::testing::Environment {
#if defined(_WIN32)
  void SetUp() override { StartLibrary(false); }
#else
  void SetUp() override { StartLibrary(true); }
#endif
  void TearDown() override { StopLibrary(); }
};
// Registered during static initialisation, before the tests run. gtest owns the object and deletes
// it.
const auto* const kLibrary = ::testing::AddGlobalTestEnvironment(new Library);
}  // namespace

// Both references come from hosted_, so it must stay declared before them.
Component::Component() : memory(hosted_.Memory()), connection(hosted_.Connection()) {
  EXPECT_TRUE(hosted_.Attached()) << hosted_.AttachFailure();
}

bool Component::Initialise(const std::u16string& host, const std::u16string& port,
                           const std::u16string& login, const std::u16string& secret,
                           const std::u16string& extension) {
  const size_t errors_before = connection.Errors().size();
  const MethodAnswer a = hosted_.Initialise(host, port, login, secret, extension);
  // The lambda runs only when the check fails, and lists just the error records this call added.
  EXPECT_TRUE(a.called) << [&] {
    std::string why;
    const auto errors = connection.Errors();
    for (size_t i = errors_before; i < errors.size(); ++i) {
      why += "error record: " + ToUtf8(errors[i].descr) + "\n";
    }
    return why;
  }();
  EXPECT_EQ(a.value.vt, addin::kTypeBool);
  EXPECT_TRUE(a.value.bVal == 0 || a.value.bVal == 1);
  return a.value.bVal == 1;
}

bool Component::InitialiseOn(uint16_t port, const std::u16string& extension) {
  return Initialise(u"127.0.0.1", PortText(port), u"test", u"test", extension);
}

bool Component::Originate(const std::u16string& peer, const std::u16string& number,
                          const std::u16string& context) {
  const MethodAnswer a = hosted_.Originate(peer, number, context);
  // A failed call is a result tests expect, so the value is checked only after success.
  if (a.called) {
    EXPECT_EQ(a.value.vt, addin::kTypeBool);
    EXPECT_EQ(a.value.bVal, 1);
  }
  return a.called;
}

bool Component::TrackCalls(bool on) {
  const MethodAnswer a = hosted_.TrackCalls(on);
  EXPECT_TRUE(a.called);
  EXPECT_EQ(a.value.vt, addin::kTypeBool);
  return a.called && a.value.vt == addin::kTypeBool && a.value.bVal == 1;
}

std::string Component::TakeCallRecords() {
  const TextAnswer a = hosted_.TakeCallRecords();
  if (!a.called) return std::string();
  EXPECT_TRUE(a.is_text);
  return ToUtf8(a.text);
}

bool Component::PlaceCall(const std::u16string& peer, const std::u16string& number,
                          const std::u16string& context, std::string& id) {
  const TextAnswer a = hosted_.PlaceCall(peer, number, context);
  id = a.is_text ? ToUtf8(a.text) : std::string("(not a text)");
  return a.called;
}

std::vector<std::u16string> Component::Events(const std::u16string& message) const {
  std::vector<std::u16string> out;
  const std::u16string prefix = u"Event Asterisk|" + message + u"|";
  for (const auto& c : connection.Calls()) {
    // Matches at position 0 only: "Event Asterisk|New|101" gives "101", while "Clean" and "Depth
    // 2" are skipped.
    if (c.rfind(prefix, 0) == 0) out.push_back(c.substr(prefix.size()));
  }
  return out;
}

std::string LoginBytes(const std::string& login, const std::string& secret) {
  return "Action: login\r\nUsername: " + login + "\r\nSecret: " + secret + "\r\n\r\n";
}

}  // namespace dorvex::test
