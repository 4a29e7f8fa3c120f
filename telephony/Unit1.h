// The telephony component: one logged-in manager session to an Asterisk exchange per object,
// call origination through it, and incoming calls to one extension raised as host events.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "addin/v8napi.h"
#include "platform/timer.h"
#include "telephony/DialReader.h"
#include "telephony/ManagerConnection.h"

class My1C82ext : public TV8UserObject {
 public:
  ~My1C82ext() override;

  // The host's parameterless Init stays the base's; this one is method 0 ("ExternalEvent").
  using TV8UserObject::Init;
  bool Init(V8Variant* RetValue, V8Variant* Params, int32_t ParamCount, TV8AddInDefBase*& V8);
  // Method 1 ("Originate").
  bool Originate(V8Variant* RetValue, V8Variant* Params, int32_t ParamCount, TV8AddInDefBase*& V8);

  bool CreateConn(const std::u16string& Host, const std::u16string& Port,
                  const std::u16string& Login, const std::u16string& Pass,
                  const std::u16string& MyNumber);
  void MyTimer1();  // every 10 s: reconnect when down, then log in again
  void MyTimer();   // every 10 ms: the dial event watcher
  bool Data(const std::u16string& Number);

  std::unique_ptr<TManagerConnection> idTCPClient1;
  std::unique_ptr<dorvex::platform::Timer> Timer;
  std::unique_ptr<dorvex::platform::Timer> Timer1;
  std::u16string MyGlobNumber;
  std::u16string MyGlobLogin;
  std::u16string MyGlobPass;

 private:
  void SendLogin(const std::u16string& Login, const std::u16string& Pass);
  void StartTimers();
  void Release();

  // Dial blocks may arrive split across ticks; the unfinished one is kept here.
  dorvex::DialReader watcher_;
};

// Registers My1C82ext in the class registry; runs at library start-up after the registry exists.
void Unit1Startup();
void Unit1Shutdown();

namespace dorvex {
// Manager header values must stay on their own line and within the exchange's line limit.
constexpr size_t kMaxHeaderLine = 1020;
bool IsSafeHeaderLine(std::u16string_view line);
}  // namespace dorvex
