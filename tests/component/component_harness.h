// A telephony component as the host holds it: created through GetClassObject, given a fake
// memory manager and connection, its methods called through CallAsFunc. Its driver is the
// platform's (socket notices on the host's message loop on Windows, the I/O thread natively);
// natively it runs on the test clock, which PassTime moves.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "addin/component.h"
#include "addin/fake_host.h"
#include "component/TelephonyComponent.h"
#include "drivers/session_driver.h"
#include "support/test_seams.h"

namespace dorvex::test {

using Millis = std::chrono::milliseconds;

// Lets `span` of timer time pass on this thread, dispatching the timers that fall due. Natively
// the clock moves in 10 ms steps with a short real pause in each, so that bytes can arrive.
void PassTime(Millis span);
// Lets timer time pass until `done` holds or `real_limit` of real time has gone; true when it
// holds. For waits on the network, whose pace the timer clock does not set.
bool PumpUntil(const std::function<bool()>& done, Millis real_limit = Millis(5000));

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

class Component {
 public:
  Component();
  ~Component();
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  // Method 0 with five texts; the method's value, which must be a addin::kTypeBool.
  bool Initialise(const std::u16string& host, const std::u16string& port,
                  const std::u16string& login, const std::u16string& secret,
                  const std::u16string& extension);
  bool InitialiseOn(uint16_t port, const std::u16string& extension = u"102");
  // Method 1; false when CallAsFunc failed (the error is then in connection.Errors()).
  bool Originate(const std::u16string& peer, const std::u16string& number,
                 const std::u16string& context);
  // Method 2 with a Boolean; its value, which must be true.
  bool TrackCalls(bool on);
  // Method 3: the JSON text it gives (UTF-8); "" when the call failed.
  std::string TakeCallRecords();
  // Method 4: false when CallAsFunc failed; `id` is the value (a text).
  bool PlaceCall(const std::u16string& peer, const std::u16string& number,
                 const std::u16string& context, std::string& id);
  // Calls a method with ready-made parameters; returns CallAsFunc's result and the value.
  bool Call(long method, Params& params, addin::Variant& ret);
  void Destroy();

  TelephonyComponent& object() {
    return *static_cast<TelephonyComponent*>(addin::ComponentOf(record_));
  }
  // The running session's driver; null before a successful initialisation and once it is gone.
  SessionDriver* driver() { return driver_; }
  // Whether a session runs and is logged in.
  bool SessionConnected() { return driver() && test::SessionLoggedIn(*driver()); }
  HostView host() { return HostView(record_); }
  // The external events raised so far: their data, in order ("New" by default).
  std::vector<std::u16string> Events(const std::u16string& message = u"New") const;

  FakeMemoryManager memory;
  FakeConnection connection;

 private:
  addin::ComponentInterfaces* record_ = nullptr;
  SessionDriver* driver_ = nullptr;  // noted by the test's driver factory
};

// A port number as the decimal text the initialisation method takes.
std::u16string PortText(uint16_t port);

// What the component writes for a login.
std::string LoginBytes(const std::string& login, const std::string& secret);
inline constexpr char kGreeting[] = "Asterisk Call Manager/9.0.0\r\n";
inline constexpr char kAccepted[] = "Response: Success\r\nMessage: Authentication accepted\r\n\r\n";

}  // namespace dorvex::test
