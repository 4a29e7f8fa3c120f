// The tests' hold on a telephony component: the shared HostedComponent, its answers checked
// with gtest as each method is called. Its driver is the platform's (socket notices on the
// host's message loop on Windows, the I/O thread natively); natively it runs on the test
// clock, which PassTime moves.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/hosted_component.h"
#include "support/test_seams.h"

namespace dorvex::test {

using Millis = std::chrono::milliseconds;

// Lets `span` of timer time pass on this thread, dispatching the timers that fall due. Natively
// the clock moves in 10 ms steps with a short real pause in each, so that bytes can arrive.
void PassTime(Millis span);
// Lets timer time pass until `done` holds or `real_limit` of real time has gone; true when it
// holds. For waits on the network, whose pace the timer clock does not set.
bool PumpUntil(const std::function<bool()>& done, Millis real_limit = Millis(5000));

class Component {
 public:
  Component();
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
  bool Call(long method, Params& params, addin::Variant& ret) {
    return hosted_.Call(method, params, ret);
  }
  void Destroy() { hosted_.Destroy(); }

  TelephonyComponent& object() { return hosted_.Object(); }
  // The running session's driver; null before a successful initialisation and once it is gone.
  SessionDriver* driver() { return hosted_.Driver(); }
  // Whether a session runs and is logged in.
  bool SessionConnected() { return driver() && test::SessionLoggedIn(*driver()); }
  HostView host() { return hosted_.Host(); }
  // The external events raised so far: their data, in order ("New" by default).
  std::vector<std::u16string> Events(const std::u16string& message = u"New") const;

 private:
  HostedComponent hosted_;

 public:
  FakeMemoryManager& memory;
  FakeConnection& connection;
};

// What the component writes for a login.
std::string LoginBytes(const std::string& login, const std::string& secret);
inline constexpr char kGreeting[] = "Asterisk Call Manager/9.0.0\r\n";
inline constexpr char kAccepted[] = "Response: Success\r\nMessage: Authentication accepted\r\n\r\n";

}  // namespace dorvex::test
