#include "telephony/component_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/text.h"
#include "platform/thread.h"
#include "platform/timer.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace dorvex::test {

namespace {
// The component whose initialisation is running on this thread: its driver is recorded.
thread_local Component* g_initialising = nullptr;
thread_local const char* g_driver_failure = nullptr;
}  // namespace

void FailDriversWith(const char* reason) { g_driver_failure = reason; }

// The platform's driver, seen by the test through the component that started it.
class RecordedDriver final : public SessionDriver {
 public:
  RecordedDriver(std::unique_ptr<SessionDriver> inner, Component* owner)
      : inner_(std::move(inner)), owner_(owner) {
    if (owner_) owner_->driver_ = this;
  }
  ~RecordedDriver() override {
    inner_.reset();
    if (owner_ && owner_->driver_ == this) owner_->driver_ = nullptr;
  }
  void Originate(std::u16string_view peer, std::u16string_view number,
                 std::u16string_view context) override {
    inner_->Originate(peer, number, context);
  }
  const SessionSettings& Settings() const override { return inner_->Settings(); }
  bool LoggedIn() override { return inner_->LoggedIn(); }

 private:
  std::unique_ptr<SessionDriver> inner_;
  Component* owner_;
};

void PassTime(Millis span) {
#if defined(_WIN32)
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
  }
#else
  for (Millis t{0}; t < span; t += Millis(10)) {
    platform::standin::Advance(Millis(10));
    platform::standin::PumpTimers();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
#endif
}

bool PumpUntil(const std::function<bool()>& done, Millis real_limit) {
  const auto end = std::chrono::steady_clock::now() + real_limit;
  // The limit is real time. Natively a step may take little more than 0.2 ms, so 5 s of waiting
  // can move the test clock by up to about 250 s.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    PassTime(Millis(10));
  }
  return true;
}

Params::Params(std::vector<std::u16string> texts) : texts_(std::move(texts)), vars_(texts_.size()) {
  for (size_t i = 0; i < texts_.size(); ++i) {
    vars_[i] = V8Variant{};
    vars_[i].vt = VTYPE_PWSTR;
    // Points into texts_, which must keep its strings unchanged while the host call reads them.
    vars_[i].pwstrVal = texts_[i].data();
    vars_[i].wstrLen = static_cast<uint32_t>(texts_[i].size());
  }
}

namespace {
// The library's start-up, as the DLL's load would run it, and the driver of this run.
struct Library : ::testing::Environment {
  void SetUp() override {
    StartHostInterface();
    RegisterTelephonyComponent([](std::unique_ptr<SessionLink> link, CallHandler on_call) {
      if (g_driver_failure) throw std::runtime_error(g_driver_failure);
      return std::make_unique<RecordedDriver>(
          StartPlatformDriver(std::move(link), std::move(on_call)), g_initialising);
    });
#if !defined(_WIN32)
    platform::standin::DriveSchedules(true);
#endif
  }
  void TearDown() override {
    UnregisterTelephonyComponent();
    StopHostInterface();
#if !defined(_WIN32)
    // As the library's unload does: finished name lookups are joined. One still running gets
    // a few seconds, so that no thread of the library is left unjoined at exit.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      platform::ReapHelperThreads();
      if (platform::HelperThreadCount() == 0 || std::chrono::steady_clock::now() >= give_up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
#endif
  }
};
const auto* const kLibrary = ::testing::AddGlobalTestEnvironment(new Library);
}  // namespace

Component::Component() {
  EXPECT_EQ(GetClassObject(u"TMyClass", &record_), 1);
  HostView h(record_);
  EXPECT_TRUE(h.SetMemManager(memory.get()));
  EXPECT_TRUE(h.Init(connection.get()));
}

Component::~Component() { Destroy(); }

void Component::Destroy() {
  // The null check lets a test destroy the component early and the destructor run afterwards.
  if (record_) DestroyObject(&record_);
  record_ = nullptr;
  driver_ = nullptr;
}

bool Component::Call(long method, Params& params, V8Variant& ret) {
  ret = V8Variant{};
  return HostView(record_).CallAsFunc(method, &ret, params.data(), params.count());
}

bool Component::Initialise(const std::u16string& host, const std::u16string& port,
                           const std::u16string& login, const std::u16string& secret,
                           const std::u16string& extension) {
  Params p({host, port, login, secret, extension});
  V8Variant ret;
  const size_t errors_before = connection.Errors().size();
  g_initialising = this;
  const bool called = Call(0, p, ret);
  g_initialising = nullptr;
  EXPECT_TRUE(called) << [&] {
    std::string why;
    const auto errors = connection.Errors();
    for (size_t i = errors_before; i < errors.size(); ++i) {
      why += "error record: " + ToUtf8(errors[i].descr) + "\n";
    }
    return why;
  }();
  EXPECT_EQ(ret.vt, VTYPE_BOOL);
  EXPECT_TRUE(ret.bVal == 0 || ret.bVal == 1);
  return ret.bVal == 1;
}

std::u16string PortText(uint16_t port) {
  std::u16string s;
  for (char c : std::to_string(port)) s += static_cast<char16_t>(c);
  return s;
}

bool Component::InitialiseOn(uint16_t port, const std::u16string& extension) {
  return Initialise(u"127.0.0.1", PortText(port), u"test", u"test", extension);
}

bool Component::Originate(const std::u16string& peer, const std::u16string& number,
                          const std::u16string& context) {
  Params p({peer, number, context});
  V8Variant ret;
  const bool ok = Call(1, p, ret);
  // A failed call leaves no value worth checking; the caller just gets false.
  if (ok) {
    EXPECT_EQ(ret.vt, VTYPE_BOOL);
    EXPECT_EQ(ret.bVal, 1);
  }
  return ok;
}

std::vector<std::u16string> Component::Events() const {
  std::vector<std::u16string> out;
  const std::u16string prefix = u"Event Asterisk|New|";
  for (const auto& c : connection.Calls()) {
    // Keeps calls that start with the prefix and cuts it off: "Event Asterisk|New|101" gives
    // "101", while "Depth 1000" is skipped.
    if (c.rfind(prefix, 0) == 0) out.push_back(c.substr(prefix.size()));
  }
  return out;
}

std::string LoginBytes(const std::string& login, const std::string& secret) {
  return "Action: login\r\nUsername: " + login + "\r\nSecret: " + secret + "\r\n\r\n";
}

}  // namespace dorvex::test
