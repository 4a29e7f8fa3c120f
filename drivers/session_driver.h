// What makes a logged-in manager session run, and tells the host of its calls. One driver per
// platform: window-message timers on the host's thread (Windows), an I/O thread of the
// component's own (Linux). The component only starts one, calls Originate on it, and destroys
// it; the session's logic lives in ManagerSession.
#pragma once
#include <memory>
#include <string_view>

#include "addin/v8napi.h"
#include "telephony/ManagerSession.h"

namespace dorvex {

class SessionDriver {
 public:
  virtual ~SessionDriver() = default;  // stops: nothing reaches the host once it has returned
  // On the host's thread; throws what the session's Originate throws.
  virtual void Originate(std::u16string_view peer, std::u16string_view number,
                         std::u16string_view context) = 0;
  // The driven session's settings, which never change.
  virtual const SessionSettings& Settings() const = 0;
  // Whether the session's connection can still deliver (diagnostics and tests).
  virtual bool Connected() = 0;
};

enum class DriverKind {
  kWindowTimers,  // the 10 ms watch timer and the 10 s keep-alive timer on the host's thread
  kIoThread,      // a thread that waits on the socket and runs the keep-alive every 10 s
};

// What this platform ships: window timers on Windows, the I/O thread elsewhere.
DriverKind PlatformDriver();
// Tests run the other driver where both are built (natively). Drivers started afterwards.
void UseDriverForTesting(DriverKind kind);

// Starts driving a logged-in session, on the host's thread. Throws std::runtime_error saying
// why when the driver cannot run (no timer, no thread); the session is then closed.
std::unique_ptr<SessionDriver> StartSessionDriver(std::unique_ptr<ManagerSession> session,
                                                  HostConnection* host);

}  // namespace dorvex
