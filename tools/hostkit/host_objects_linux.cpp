// The host's memory manager and connection on Linux: objects of classes derived from the
// host's interfaces, called by the add-in through their virtual functions, from the host's
// thread and (ExternalEvent) from the add-in's own.
#include <cstdio>

#include "tools/hostkit/host_memory.h"
#include "tools/hostkit/hostkit.h"

namespace dorvex::hostkit {

// ---- memory manager -----------------------------------------------------------------------

MemoryManager::MemoryManager() { MemoryManagerInit(this); }

// The mutex covers both the thread counter and the block bookkeeping. A call from a foreign thread
// is counted but still served, so the add-in sees no difference.
bool MemoryManager::AllocMemory(void** block, unsigned long bytes) {
  std::lock_guard<std::mutex> lock(mutex);
  if (std::this_thread::get_id() != host_thread) ++off_thread_calls;
  return MemoryAllocCall(this, block, bytes);
}

void MemoryManager::FreeMemory(void** block) {
  std::lock_guard<std::mutex> lock(mutex);
  if (std::this_thread::get_id() != host_thread) ++off_thread_calls;
  MemoryFreeCall(this, block);
}

// The thread that runs this becomes the host's thread. The constructor calls it too, so a manager
// built on one thread and initialised again on another belongs to the second. No lock is taken
// here, so run it before the add-in has the manager.
void MemoryManagerInit(MemoryManager* mm) {
  MemoryReset(mm);
  mm->host_thread = std::this_thread::get_id();
  mm->off_thread_calls = 0;
}

// ---- connection ---------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// Brackets one call: counts it as running, and as an overlap when another call was running
// when it began; records it, tells the observer, and wakes those waiting on the record.
class CallScope {
 public:
  CallScope(Connection* conn, ConnectionCall call) : conn_(conn) {
    // Counted before the mutex is taken, so a call still inside its scope is seen. If one thread
    // waits in ExternalEvent, running is 1; the next call gets 1 back from fetch_add and counts as
    // an overlap.
    const bool overlapping = conn_->running.fetch_add(1) != 0;
    call.thread = std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> lock(conn_->mutex);
      if (overlapping) ++conn_->overlaps;
      // ConnectionSeal sets the flag under this same mutex, so each call is recorded clearly
      // before or after the seal.
      if (conn_->sealed) ++conn_->after_seal;
      conn_->calls.push_back(call);
    }
    conn_->changed.notify_all();
    // Called with the mutex free, because an observer may use ConnectionCount and the like, which
    // lock it again. It is given the local copy, since another thread's push_back could move the
    // vector's elements meanwhile.
    if (conn_->observer != nullptr) conn_->observer(conn_->observer_context, call);
  }
  ~CallScope() { conn_->running.fetch_sub(1); }
  // A copy would lower the running count a second time when destroyed.
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  Connection* conn_;
};

ConnectionCall Unexpected(const char16_t* name) {
  return {CallKind::kUnexpected, 0, 0, 0, name, {}, {}, {}};
}

}  // namespace

Connection::Connection() { ConnectionInit(this); }

bool Connection::AddError(unsigned short code, const char16_t* source, const char16_t* descr,
                          long scode) {
  // The scope needs a name: an unnamed temporary would end at once, and the call would no longer
  // count as running through the rest of the body.
  CallScope scope(this, {CallKind::kAddError, code, scode, 0, Text(source), Text(descr), {}, {}});
  return true;
}

bool Connection::Read(char16_t*, Variant*, long*, char16_t**) {
  CallScope scope(this, Unexpected(u"Read"));
  return false;
}

bool Connection::Write(char16_t*, Variant*) {
  CallScope scope(this, Unexpected(u"Write"));
  return false;
}

bool Connection::RegisterProfileAs(char16_t*) {
  CallScope scope(this, Unexpected(u"RegisterProfileAs"));
  return false;
}

bool Connection::SetEventBufferDepth(long depth) {
  CallScope scope(this, {CallKind::kSetEventBufferDepth, 0, 0, depth, {}, {}, {}, {}});
  // Taken only after the scope is built, since the scope's constructor locks the same mutex, which
  // is not recursive. The observer has therefore run before the new depth is stored.
  std::lock_guard<std::mutex> lock(mutex);
  event_buffer_depth = depth;
  return true;
}

long Connection::GetEventBufferDepth() {
  CallScope scope(this, Unexpected(u"GetEventBufferDepth"));
  std::lock_guard<std::mutex> lock(mutex);
  return event_buffer_depth;
}

bool Connection::ExternalEvent(char16_t* source, char16_t* message, char16_t* data) {
  CallScope scope(this,
                  {CallKind::kExternalEvent, 0, 0, 0, Text(source), Text(message), Text(data), {}});
  std::unique_lock<std::mutex> lock(mutex);
  if (hold) {
    // Raised and announced under the lock, so ConnectionWaitHeld wakes knowing that this thread is
    // in the hold.
    ++held;
    changed.notify_all();
    // The wait releases the mutex, so other calls can still be recorded. When the deadline passes
    // the call goes on even though hold is still set.
    changed.wait_until(lock, hold_until, [this] { return !hold; });
    --held;
  }
  return external_event_result;
}

void Connection::CleanEventBuffer() {
  CallScope scope(this, {CallKind::kCleanEventBuffer, 0, 0, 0, {}, {}, {}, {}});
}

bool Connection::SetStatusLine(char16_t*) {
  CallScope scope(this, Unexpected(u"SetStatusLine"));
  return false;
}

void Connection::ResetStatusLine() { CallScope scope(this, Unexpected(u"ResetStatusLine")); }

// Leaves running and held alone, as they describe calls in progress rather than settings.
void ConnectionInit(Connection* conn) {
  std::lock_guard<std::mutex> lock(conn->mutex);
  conn->external_event_result = true;
  conn->event_buffer_depth = 1;
  conn->observer = nullptr;
  conn->observer_context = nullptr;
  conn->calls.clear();
  conn->overlaps = 0;
  conn->sealed = false;
  conn->after_seal = 0;
  conn->hold = false;
}

void ConnectionClear(Connection* conn) {
  std::lock_guard<std::mutex> lock(conn->mutex);
  conn->calls.clear();
}

void ConnectionDestroy(Connection* conn) {
  // Turned off first, so that a thread kept in ExternalEvent is woken and can return instead of
  // sitting out its deadline.
  ConnectionHoldEvents(conn, false);
  ConnectionClear(conn);
}

size_t ConnectionCount(const Connection* conn, CallKind kind) {
  std::lock_guard<std::mutex> lock(conn->mutex);
  size_t n = 0;
  for (const auto& c : conn->calls) n += c.kind == kind ? 1 : 0;
  return n;
}

std::vector<ConnectionCall> ConnectionCallsOf(const Connection* conn, CallKind kind) {
  std::lock_guard<std::mutex> lock(conn->mutex);
  std::vector<ConnectionCall> out;
  for (const auto& c : conn->calls) {
    if (c.kind == kind) out.push_back(c);
  }
  return out;
}

std::vector<ConnectionCall> ConnectionCalls(const Connection* conn) {
  std::lock_guard<std::mutex> lock(conn->mutex);
  return conn->calls;
}

uint32_t ConnectionOverlaps(const Connection* conn) {
  std::lock_guard<std::mutex> lock(conn->mutex);
  return conn->overlaps;
}

int ConnectionSeal(Connection* conn) {
  std::lock_guard<std::mutex> lock(conn->mutex);
  conn->sealed = true;
  // A call raises running before it takes the mutex, so one caught between the two steps is
  // included here and also counted in after_seal once it records itself.
  return conn->running.load();
}

uint32_t ConnectionCallsAfterSeal(const Connection* conn) {
  std::lock_guard<std::mutex> lock(conn->mutex);
  return conn->after_seal;
}

// Counts from the whole record, so calls made before the wait began count too: with n = 2 and one
// call recorded, one more ends it. An n of 0 returns true at once, and a timeout returns false.
bool ConnectionWaitFor(const Connection* conn, CallKind kind, size_t n, double seconds) {
  std::unique_lock<std::mutex> lock(conn->mutex);
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
  return conn->changed.wait_until(lock, until, [&] {
    size_t count = 0;
    for (const auto& c : conn->calls) count += c.kind == kind ? 1 : 0;
    return count >= n;
  });
}

void ConnectionHoldEvents(Connection* conn, bool on, double seconds) {
  {
    std::lock_guard<std::mutex> lock(conn->mutex);
    conn->hold = on;
    // One deadline serves all events and runs from this moment, not from each event's start: with
    // a hold of 30 seconds, an event arriving after 20 is kept for 10 at most.
    conn->hold_until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(seconds));
  }
  conn->changed.notify_all();
}

bool ConnectionWaitHeld(const Connection* conn, double seconds) {
  std::unique_lock<std::mutex> lock(conn->mutex);
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
  // True only while a thread is in the hold; one that came and left before this wait is not
  // noticed.
  return conn->changed.wait_until(lock, until, [&] { return conn->held > 0; });
}

}  // namespace dorvex::hostkit
