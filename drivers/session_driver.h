// What makes a logged-in manager session run and hands back its calls. One driver per
// platform: socket notices and one deadline timer on the client's thread (Windows), an I/O
// thread of the component's own (Linux). The component starts one, calls Originate on it and
// destroys it; the protocol is SessionCore's, the socket work SessionLink's.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "drivers/session_link.h"

namespace dorvex {

// Called for each incoming call, with the caller's number: on the client's thread on Windows,
// on the driver's own thread elsewhere, never two at once.
using CallHandler = std::function<void(const std::u16string& caller)>;

class SessionDriver {
 public:
  virtual ~SessionDriver() = default;  // stops: no call is handed back once it has returned
  // On the client's thread; never waits. Throws what SessionCore::Originate throws.
  virtual void Originate(std::u16string_view peer, std::u16string_view number,
                         std::u16string_view context) = 0;
  virtual const SessionSettings& Settings() const = 0;
  // Whether the session is logged in now (diagnostics and tests).
  virtual bool LoggedIn() = 0;
};

// Starts driving a logged-in session, on the client's thread. Throws std::runtime_error saying
// why when the driver cannot run (no window, no thread); the session is then closed.
using DriverFactory =
    std::function<std::unique_ptr<SessionDriver>(std::unique_ptr<SessionLink>, CallHandler)>;
// This platform's driver.
std::unique_ptr<SessionDriver> StartPlatformDriver(std::unique_ptr<SessionLink> link,
                                                   CallHandler on_call);

}  // namespace dorvex
