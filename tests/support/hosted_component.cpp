/*
 * Holds a component record as the host would, from creation through method calls to destruction,
 * and brings the library up and down around it. Both constructors end in Attach, which fills
 * record_; the method calls go through that record, so they need it to be set. Arguments travel as
 * Variants; a plain result is handed out as it came, while a text result passes through TakeText,
 * which copies it and returns its block.
 */
#include "support/hosted_component.h"

#include <chrono>
#include <thread>

#include "base/text.h"
#include "platform/thread.h"
#include "support/test_seams.h"

namespace dorvex::test {

void StartLibrary(bool on_test_clock) {
  addin::StartHostInterface();
  RegisterOnSeams(TestSeams(on_test_clock));
}

void StopLibrary() {
  addin::StopHostInterface();
#if !defined(_WIN32)
  // As the library's unload does: finished name lookups are joined. One still running gets a
  // few seconds, so that no thread of the library is left unjoined at exit.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Reaping comes before the count and the deadline test, so finished threads are joined at least
  // once.
  for (;;) {
    platform::ReapHelperThreads();
    if (platform::HelperThreadCount() == 0 || std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
#endif
}

// Each Variant points into texts_ without owning anything, so the strings must stay unchanged
// while the host call runs. wstrLen counts char16_t units without the terminator: u"101" gives 3.
Params::Params(std::vector<std::u16string> texts) : texts_(std::move(texts)), vars_(texts_.size()) {
  for (size_t i = 0; i < texts_.size(); ++i) {
    vars_[i] = addin::Variant{};
    vars_[i].vt = addin::kTypePwstr;
    vars_[i].pwstrVal = texts_[i].data();
    vars_[i].wstrLen = static_cast<uint32_t>(texts_[i].size());
  }
}

std::u16string PortText(uint16_t port) { return WidenAscii(std::to_string(port)); }

HostedComponent::HostedComponent()
    : own_memory_(std::make_unique<FakeMemoryManager>()),
      own_connection_(std::make_unique<FakeConnection>()),
      memory_(own_memory_.get()),
      connection_(own_connection_.get()) {
  Attach();
}

HostedComponent::HostedComponent(FakeMemoryManager& memory, FakeConnection& connection)
    : memory_(&memory), connection_(&connection) {
  Attach();
}

// The body runs before the members go, so the component is destroyed while its own memory manager
// and connection still exist.
HostedComponent::~HostedComponent() { Destroy(); }

// Without a record nothing more is tried, and the null record_ makes Destroy skip DestroyObject. A
// refused SetMemManager does not stop Init, so the text can name both, joined by "; ".
void HostedComponent::Attach() {
  const long made = GetClassObject(u"TMyClass", &record_);
  if (made != 1 || record_ == nullptr) {
    attach_failure_ = "GetClassObject answered " + std::to_string(made);
    record_ = nullptr;
    return;
  }
  HostView host(record_);
  if (!host.SetMemManager(memory_->get())) attach_failure_ = "SetMemManager answered false";
  if (!host.Init(connection_->get())) {
    attach_failure_ += (attach_failure_.empty() ? "" : "; ") + std::string("Init answered false");
  }
}

// A second run, such as the destructor's after an explicit call, finds record_ null and does
// nothing more.
void HostedComponent::Destroy() {
  if (record_) DestroyObject(&record_);
  record_ = nullptr;
  driver_ = nullptr;
}

bool HostedComponent::Call(long method, Params& params, addin::Variant& ret) {
  ret = addin::Variant{};
  // Stays in scope across the host call, during which the driver factory may set driver_.
  DriverNote note(&driver_);
  return Host().CallAsFunc(method, &ret, params.data(), params.count());
}

MethodAnswer HostedComponent::Initialise(const std::u16string& host, const std::u16string& port,
                                         const std::u16string& login, const std::u16string& secret,
                                         const std::u16string& extension) {
  Params p({host, port, login, secret, extension});
  MethodAnswer a;
  a.called = Call(0, p, a.value);
  return a;
}

MethodAnswer HostedComponent::Originate(const std::u16string& peer, const std::u16string& number,
                                        const std::u16string& context) {
  Params p({peer, number, context});
  MethodAnswer a;
  a.called = Call(1, p, a.value);
  return a;
}

MethodAnswer HostedComponent::TrackCalls(bool on) {
  addin::Variant param{};
  param.vt = addin::kTypeBool;
  param.bVal = on ? 1 : 0;
  MethodAnswer a;
  a.called = Host().CallAsFunc(2, &a.value, &param, 1);
  return a;
}

TextAnswer HostedComponent::TakeCallRecords() {
  addin::Variant ret{};
  const bool called = Host().CallAsFunc(3, &ret, nullptr, 0);
  return TakeText(called, ret);
}

TextAnswer HostedComponent::PlaceCall(const std::u16string& peer, const std::u16string& number,
                                      const std::u16string& context) {
  Params p({peer, number, context});
  addin::Variant ret;
  const bool called = Call(4, p, ret);
  return TakeText(called, ret);
}

// Copies by wstrLen before Free takes the block. A null text pointer still counts as text but
// leaves the copy empty and frees nothing.
TextAnswer HostedComponent::TakeText(bool called, addin::Variant& ret) {
  TextAnswer a;
  a.called = called;
  a.is_text = ret.vt == addin::kTypePwstr;
  if (a.is_text && ret.pwstrVal) {
    a.text.assign(ret.pwstrVal, ret.wstrLen);
    FakeMemoryManager::Free(memory_, reinterpret_cast<void**>(&ret.pwstrVal));
  }
  return a;
}

}  // namespace dorvex::test
