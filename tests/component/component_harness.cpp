#include "component/component_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/text.h"
#include "platform/thread.h"
#include "support/test_seams.h"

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
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
  }
#else
  for (Millis t{0}; t < span; t += Millis(10)) {
    AdvanceTestClock(Millis(10));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
#endif
}

bool PumpUntil(const std::function<bool()>& done, Millis real_limit) {
  const auto end = std::chrono::steady_clock::now() + real_limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    PassTime(Millis(10));
  }
  return true;
}

Params::Params(std::vector<std::u16string> texts) : texts_(std::move(texts)), vars_(texts_.size()) {
  for (size_t i = 0; i < texts_.size(); ++i) {
    vars_[i] = addin::Variant{};
    vars_[i].vt = addin::kTypePwstr;
    vars_[i].pwstrVal = texts_[i].data();
    vars_[i].wstrLen = static_cast<uint32_t>(texts_[i].size());
  }
}

namespace {
// The library's start-up, as the DLL's load would run it, and the driver of this run.
struct Library : ::testing::Environment {
  void SetUp() override {
    addin::StartHostInterface();
    // Natively the components run on the test clock, which PassTime moves; under Wine on
    // real time, through the message loop that PassTime pumps.
#if defined(_WIN32)
    RegisterOnSeams(TestSeams(false));
#else
    RegisterOnSeams(TestSeams(true));
#endif
  }
  void TearDown() override {
    addin::StopHostInterface();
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
  if (record_) DestroyObject(&record_);
  record_ = nullptr;
  driver_ = nullptr;
}

bool Component::Call(long method, Params& params, addin::Variant& ret) {
  ret = addin::Variant{};
  return test::HostView(record_).CallAsFunc(method, &ret, params.data(), params.count());
}

bool Component::Initialise(const std::u16string& host, const std::u16string& port,
                           const std::u16string& login, const std::u16string& secret,
                           const std::u16string& extension) {
  Params p({host, port, login, secret, extension});
  addin::Variant ret;
  const size_t errors_before = connection.Errors().size();
  bool called = false;
  {
    DriverNote note(&driver_);
    called = Call(0, p, ret);
  }
  EXPECT_TRUE(called) << [&] {
    std::string why;
    const auto errors = connection.Errors();
    for (size_t i = errors_before; i < errors.size(); ++i) {
      why += "error record: " + ToUtf8(errors[i].descr) + "\n";
    }
    return why;
  }();
  EXPECT_EQ(ret.vt, addin::kTypeBool);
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
  addin::Variant ret;
  const bool ok = Call(1, p, ret);
  if (ok) {
    EXPECT_EQ(ret.vt, addin::kTypeBool);
    EXPECT_EQ(ret.bVal, 1);
  }
  return ok;
}

namespace {
// The text a result variant holds ("" for any other type).
std::u16string ResultText(const addin::Variant& v) {
  if (v.vt != addin::kTypePwstr || !v.pwstrVal) return std::u16string();
  return std::u16string(v.pwstrVal, v.wstrLen);
}
}  // namespace

bool Component::TrackCalls(bool on) {
  addin::Variant param{};
  param.vt = addin::kTypeBool;
  param.bVal = on ? 1 : 0;
  addin::Variant ret{};
  const bool ok = HostView(record_).CallAsFunc(2, &ret, &param, 1);
  EXPECT_TRUE(ok);
  EXPECT_EQ(ret.vt, addin::kTypeBool);
  return ok && ret.vt == addin::kTypeBool && ret.bVal == 1;
}

std::string Component::TakeCallRecords() {
  addin::Variant ret{};
  if (!HostView(record_).CallAsFunc(3, &ret, nullptr, 0)) return std::string();
  EXPECT_EQ(ret.vt, addin::kTypePwstr);
  const std::string text = ToUtf8(ResultText(ret));
  if (ret.vt == addin::kTypePwstr && ret.pwstrVal) {
    FakeMemoryManager::Free(&memory, reinterpret_cast<void**>(&ret.pwstrVal));
  }
  return text;
}

bool Component::PlaceCall(const std::u16string& peer, const std::u16string& number,
                          const std::u16string& context, std::string& id) {
  Params p({peer, number, context});
  addin::Variant ret;
  const bool ok = Call(4, p, ret);
  id = ret.vt == addin::kTypePwstr ? ToUtf8(ResultText(ret)) : std::string("(not a text)");
  if (ret.vt == addin::kTypePwstr && ret.pwstrVal) {
    FakeMemoryManager::Free(&memory, reinterpret_cast<void**>(&ret.pwstrVal));
  }
  return ok;
}

std::vector<std::u16string> Component::Events(const std::u16string& message) const {
  std::vector<std::u16string> out;
  const std::u16string prefix = u"Event Asterisk|" + message + u"|";
  for (const auto& c : connection.Calls()) {
    if (c.rfind(prefix, 0) == 0) out.push_back(c.substr(prefix.size()));
  }
  return out;
}

std::string LoginBytes(const std::string& login, const std::string& secret) {
  return "Action: login\r\nUsername: " + login + "\r\nSecret: " + secret + "\r\n\r\n";
}

}  // namespace dorvex::test
