// What makes a logged-in manager session run and hands back its calls. One driver per
// platform: socket notices and one deadline timer on the client's thread (Windows), an I/O
// thread of the component's own (Linux). The component starts one, calls Originate on it and
// destroys it; the protocol is SessionCore's, the socket work SessionLink's.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "drivers/session_link.h"
#include "telephony/RecordQueue.h"

namespace dorvex {

// Called for each incoming call, with the caller's number: on the client's thread on Windows,
// on the driver's own thread elsewhere, never two at once.
using CallHandler = std::function<void(const std::u16string& caller)>;
// Called, on the same thread as the calls and never at the same time, when journal records have
// arrived, and again after each incoming call while records wait: how many wait.
using RecordsHandler = std::function<void(size_t waiting)>;

struct SessionHandlers {
  CallHandler on_call;
  RecordsHandler on_records;  // may be empty
};

class SessionDriver {
 public:
  virtual ~SessionDriver() = default;  // stops: no call is handed back once it has returned
  // Stops the session's turns, on the client's thread: none runs once it has returned, so what
  // TakeRecords gives after it is all the session made. The destructor still closes it.
  virtual void Stop() = 0;
  // On the client's thread; never waits. The codes SessionCore::Originate gives.
  virtual Error Originate(std::u16string_view peer, std::u16string_view number,
                          std::u16string_view context) = 0;
  // Originate with an ActionID of its own, handed back in `request_id`.
  virtual Error Call(std::u16string_view peer, std::u16string_view number,
                     std::u16string_view context, std::string& request_id) = 0;
  // The journal, on the client's thread: see SessionCore. A take is a hand-over of the queue
  // as it stands, never its text.
  virtual void SetTracking(bool on) = 0;
  virtual RecordQueue TakeRecords() = 0;
  // Records older than the session's own (earlier sessions', or a take given back).
  virtual void KeepOlderRecords(RecordQueue older) = 0;
};

// How the host's event queue is kept for what this platform's driver raises. On Windows events
// are raised on the client's thread between its own work, and each call's event empties the
// queue and keeps it two deep, as the original component did. On Linux they come from the
// driver's thread, where the platform allows only ExternalEvent, so the depth is set once on the
// client's thread before the driver starts, deep enough that a burst while the client is busy
// loses none.
struct EventQueuePolicy {
  bool call_empties_queue;  // a call's event empties the queue first; every event keeps it 2 deep
  long depth_at_start;      // > 0: set on the client's thread before the driver starts
};
EventQueuePolicy PlatformEventQueue();

// Starts driving a logged-in session, on the client's thread. Throws when the driver cannot
// run, the session then closed: std::system_error with the code (no thread, no wake signal) on
// Linux, std::runtime_error naming the refused Windows call (no window, no timer) on Windows.
using DriverFactory =
    std::function<std::unique_ptr<SessionDriver>(std::unique_ptr<SessionLink>, SessionHandlers)>;
// This platform's driver.
std::unique_ptr<SessionDriver> StartPlatformDriver(std::unique_ptr<SessionLink> link,
                                                   SessionHandlers handlers);

}  // namespace dorvex
