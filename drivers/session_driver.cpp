/*
 * Picks the driver for a new session from one shared atomic kind, initially the platform's own; it
 * is read once per start, so changing it leaves sessions already running on their driver.
 */
#include "drivers/session_driver.h"

#include <atomic>

#include "drivers/timer_driver.h"
#if !defined(_WIN32)
#include "drivers/io_thread_driver.h"
#endif

namespace dorvex {
namespace {
std::atomic<DriverKind> g_kind{PlatformDriver()};
}  // namespace

DriverKind PlatformDriver() {
#if defined(_WIN32)
  return DriverKind::kWindowTimers;
#else
  return DriverKind::kIoThread;
#endif
}

void UseDriverForTesting(DriverKind kind) { g_kind = kind; }

std::unique_ptr<SessionDriver> StartSessionDriver(std::unique_ptr<ManagerSession> session,
                                                  HostConnection* host) {
#if !defined(_WIN32)
  if (g_kind == DriverKind::kIoThread) {
    return std::make_unique<IoThreadDriver>(std::move(session), host);
  }
#endif
  // On Windows this is the sole path and g_kind is not consulted; elsewhere it serves every kind
  // but kIoThread.
  return std::make_unique<TimerDriver>(std::move(session), host);
}

}  // namespace dorvex
