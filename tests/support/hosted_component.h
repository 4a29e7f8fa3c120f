// A telephony component held as the 1C host holds it, for test programs and benchmarks alike:
// created through GetClassObject, given a memory manager and a connection (its own, or ones
// that outlive it, as one host's do across many objects), its methods called through the
// host's tables, DestroyObject at the end. The connection records every event with its time,
// thread and that thread's CPU; the driver the initialisation started is noted.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "addin/component.h"
#include "component/TelephonyComponent.h"
#include "drivers/session_driver.h"
#include "support/fake_host.h"

namespace dorvex::test {

// The library's start-up, as loading it runs it, with the components' objects made on the test
// seams: on the test clock or on real time. The shutdown, as unloading it runs it, joins the
// name lookups still running (for a few seconds at most), so that none outlives the program.
void StartLibrary(bool on_test_clock);
void StopLibrary();

// Parameters of a host call: each a addin::kTypePwstr pointing at its own text.
class Params {
 public:
  explicit Params(std::vector<std::u16string> texts);
  addin::Variant* data() { return vars_.data(); }
  int32_t count() const { return static_cast<int32_t>(vars_.size()); }
  addin::Variant& operator[](size_t i) { return vars_[i]; }

 private:
  std::vector<std::u16string> texts_;
  std::vector<addin::Variant> vars_;
};

// A port number as the decimal text the initialisation method takes.
std::u16string PortText(uint16_t port);

// What a method call gave: CallAsFunc's answer and the method's value.
struct MethodAnswer {
  bool called = false;
  addin::Variant value{};
  // Called, and the value a Boolean true.
  bool IsTrue() const { return called && value.vt == addin::kTypeBool && value.bVal != 0; }
};

// The same for a method whose value is a text: the text is copied out and its block handed back
// to the memory manager.
struct TextAnswer {
  bool called = false;
  bool is_text = false;  // the value was an addin::kTypePwstr
  std::u16string text;
};

class HostedComponent {
 public:
  using Event = FakeConnection::Event;

  HostedComponent();  // with a memory manager and a connection of its own
  HostedComponent(FakeMemoryManager& memory, FakeConnection& connection);
  ~HostedComponent();  // Destroy
  HostedComponent(const HostedComponent&) = delete;
  HostedComponent& operator=(const HostedComponent&) = delete;

  // Whether GetClassObject, SetMemManager and Init all succeeded; if not, which did not.
  bool Attached() const { return attach_failure_.empty(); }
  const std::string& AttachFailure() const { return attach_failure_; }

  // Method 0 (ExternalEvent, the initialisation), with five texts.
  MethodAnswer Initialise(const std::u16string& host, const std::u16string& port,
                          const std::u16string& login, const std::u16string& secret,
                          const std::u16string& extension);
  // Method 1 (Originate).
  MethodAnswer Originate(const std::u16string& peer, const std::u16string& number,
                         const std::u16string& context);
  // Method 2 (TrackCalls) with a Boolean.
  MethodAnswer TrackCalls(bool on);
  // Method 3 (TakeCallRecords): the waiting records' JSON.
  TextAnswer TakeCallRecords();
  // Method 4 (Call): the request id it sent.
  TextAnswer PlaceCall(const std::u16string& peer, const std::u16string& number,
                       const std::u16string& context);
  // Any method with ready-made parameters; CallAsFunc's answer, the value in `ret`. A driver an
  // initialisation starts through it is noted too.
  bool Call(long method, Params& params, addin::Variant& ret);
  // DestroyObject; the methods above must not be called after it.
  void Destroy();

  // The running session's driver (the platform's own, for a dynamic_cast); null before a
  // successful initialisation and once the component has let it go.
  SessionDriver* Driver() const { return driver_; }
  TelephonyComponent& Object() {
    return *static_cast<TelephonyComponent*>(addin::ComponentOf(record_));
  }
  HostView Host() { return HostView(record_); }
  FakeMemoryManager& Memory() { return *memory_; }
  FakeConnection& Connection() { return *connection_; }
  const FakeConnection& Connection() const { return *connection_; }

  // The events raised so far through the connection; EventAt(i) once EventCount() is past i.
  size_t EventCount() const { return connection_->EventCount(); }
  Event EventAt(size_t i) const { return connection_->EventAt(i); }

 private:
  void Attach();
  TextAnswer TakeText(bool called, addin::Variant& ret);

  std::unique_ptr<FakeMemoryManager> own_memory_;
  std::unique_ptr<FakeConnection> own_connection_;
  FakeMemoryManager* memory_;
  FakeConnection* connection_;
  addin::ComponentInterfaces* record_ = nullptr;
  SessionDriver* driver_ = nullptr;  // set and cleared by the test seams' driver factory
  std::string attach_failure_;
};

}  // namespace dorvex::test
