/*
 * Plays the host's side of the interfaces an add-in calls: a memory manager, a connection and a
 * COM-style object. Each one points to a table of plain functions that take the object as `self`,
 * note the call and give back a fixed or test-chosen answer. Callers pick a function by its
 * position, so the order of the entries must match the interface. The connection keeps its calls,
 * errors and events under one mutex, so a test can read them while other threads call in.
 */
#include "support/fake_host.h"

#include <cstdlib>
#include <string>

#include "base/text.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#include <unistd.h>
#endif

namespace dorvex::test {
namespace {

// Erases the signature so that functions of different types fit into one table. Nothing checks the
// types afterwards: each slot has to be called with the function's real parameters and calling
// convention.
template <class F>
TableEntry Fn(F fn) {
  return reinterpret_cast<TableEntry>(fn);
}

// Does nothing, so the fake outlives a call made through a destructor slot.
void DORVEX_HOST_CALL HarmlessDestructor(void*) {}

// Keeps a null pointer distinguishable from an empty string in the records.
std::u16string Text(const char16_t* p) { return p ? std::u16string(p) : u"<null>"; }

// CPU time used by the calling thread alone, so it has to be called on the thread being measured.
std::chrono::nanoseconds ThisThreadCpu() {
#if defined(_WIN32)
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return {};
  const auto ticks = [](const FILETIME& t) {  // 100 ns each
    // Joins the two 32-bit halves: high 1 and low 5 give 4294967301 ticks.
    return (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  // 30000 ticks become 3000000 ns, or 3 ms.
  return std::chrono::nanoseconds((ticks(kernel) + ticks(user)) * 100);
#else
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
#endif
}

}  // namespace

int64_t SystemThreadNumber() {
#if defined(_WIN32)
  return static_cast<int64_t>(GetCurrentThreadId());
#else
  return static_cast<int64_t>(gettid());
#endif
}

// --- memory manager ----------------------------------------------------------------------

FakeMemoryManager::FakeMemoryManager() {
  // IMemoryManager: destructor, AllocMemory, FreeMemory.
  static const TableEntry table[] = {
#if !defined(_WIN32)  // two destructor entries
    Fn(&HarmlessDestructor),
#endif
    Fn(&HarmlessDestructor),
    Fn(&Alloc),
    Fn(&Free)
  };
  // The static table serves every instance and lasts until the program ends. The local name hides
  // the member, hence `this->`.
  this->table = table;
}

// Releases the blocks that were never given back; until then they can be seen in `live`.
FakeMemoryManager::~FakeMemoryManager() {
  for (auto& [block, size] : live) std::free(block);
}

uint8_t DORVEX_HOST_CALL FakeMemoryManager::Alloc(FakeMemoryManager* self, void** p,
                                                  unsigned long bytes) {
  // Noted before the refusal check, so refused requests are listed as well.
  self->requests.push_back(static_cast<uint32_t>(bytes));
  // A refusal still writes to the caller's pointer, so a test can find out whether the caller
  // relies on the return value or on the pointer.
  if (self->refuse) {
    *p = self->leftOnRefusal;
    return 0;
  }
  // malloc(0) may return null, which would look like a failure; `live` still records the requested
  // size of 0.
  void* block = std::malloc(bytes ? bytes : 1);
  self->live[block] = static_cast<uint32_t>(bytes);
  *p = block;
  return 1;
}

void DORVEX_HOST_CALL FakeMemoryManager::Free(FakeMemoryManager* self, void** p) {
  self->freedFrom.push_back(p);
  self->freed.push_back(*p);
  // Looked up before freeing, so a pointer not handed out here, or one already freed, is counted
  // and never reaches std::free.
  auto it = self->live.find(*p);
  if (it == self->live.end()) {
    ++self->unknownFrees;
  } else {
    std::free(it->first);
    self->live.erase(it);
  }
  *p = nullptr;
}

// --- connection ---------------------------------------------------------------------------

FakeConnection::FakeConnection() {
  // IAddInDefBase: destructor, AddError, Read, Write, RegisterProfileAs, SetEventBufferDepth,
  // GetEventBufferDepth, ExternalEvent, CleanEventBuffer, SetStatusLine, ResetStatusLine.
  static const TableEntry table[] = {
#if !defined(_WIN32)  // two destructor entries
    Fn(&HarmlessDestructor),
#endif
    Fn(&HarmlessDestructor),
    Fn(&AddError),
    Fn(&Stray),
    Fn(&Stray),
    Fn(&Stray),
    Fn(&SetEventBufferDepth),
    Fn(&Stray),
    Fn(&ExternalEvent),
    Fn(&CleanEventBuffer),
    Fn(&Stray),
    Fn(&Stray)
  };
  this->table = table;
}

// The caller must already hold mutex_; locking it here again would deadlock.
void FakeConnection::Record(Call::Kind kind, int64_t value) {
  calls_.push_back(Call{kind, value, std::this_thread::get_id()});
}

std::vector<FakeConnection::Error> FakeConnection::Errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

// Renders the calls in order, for instance "Depth 5" or "Event source|message|data".
std::vector<std::u16string> FakeConnection::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::u16string> texts;
  texts.reserve(calls_.size());
  for (const Call& c : calls_) {
    switch (c.kind) {
      case Call::Kind::kError:
        texts.push_back(u"Error");
        break;
      case Call::Kind::kDepth:
        texts.push_back(u"Depth " + WidenAscii(std::to_string(c.value)));
        break;
      case Call::Kind::kEvent: {
        // For an event, `value` is an index into events_; for a depth it is the depth itself.
        const Event& e = events_[static_cast<size_t>(c.value)];
        texts.push_back(u"Event " + e.source + u"|" + e.message + u"|" + e.data);
        break;
      }
      case Call::Kind::kClean:
        texts.push_back(u"Clean");
        break;
    }
  }
  return texts;
}

FakeConnection::Event FakeConnection::EventAt(size_t i) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.at(i);
}

// errors_ and events_ are kept, so the indices stored by later calls still point to the right
// entries.
void FakeConnection::ForgetCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

// Also true when no call has been recorded; stray calls are counted elsewhere and not examined
// here.
bool FakeConnection::AllCallsFrom(std::thread::id thread) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Call& c : calls_) {
    if (c.thread != thread) return false;
  }
  return true;
}

uint8_t DORVEX_HOST_CALL FakeConnection::AddError(FakeConnection* self, uint16_t code,
                                                  const char16_t* source, const char16_t* descr,
                                                  long scode) {
  // The strings are copied before the lock is taken, which keeps the locked part short.
  Error e{code, Text(source), Text(descr), scode};
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->errors_.push_back(std::move(e));
  self->Record(Call::Kind::kError, static_cast<int64_t>(self->errors_.size() - 1));
  return self->answer;
}

uint8_t DORVEX_HOST_CALL FakeConnection::SetEventBufferDepth(FakeConnection* self, long depth) {
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->Record(Call::Kind::kDepth, depth);
  return self->answer;
}

uint8_t DORVEX_HOST_CALL FakeConnection::ExternalEvent(FakeConnection* self, const char16_t* src,
                                                       const char16_t* msg, const char16_t* data) {
  // The time and the thread's CPU first, so that the record's own cost is not in them.
  Event e;
  e.at = std::chrono::steady_clock::now();
  e.thread_cpu = ThisThreadCpu();
  e.thread = SystemThreadNumber();
  e.source = Text(src);
  e.message = Text(msg);
  e.data = Text(data);
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->events_.push_back(std::move(e));
    self->Record(Call::Kind::kEvent, static_cast<int64_t>(self->events_.size() - 1));
  }
  // Raised only after the event is stored, so the count does not run ahead of events_.
  ++self->event_count_;
  return self->answer;
}

void DORVEX_HOST_CALL FakeConnection::CleanEventBuffer(FakeConnection* self) {
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->Record(Call::Kind::kClean, 0);
}

// Takes only the interface pointer; with stdcall a stray call with more arguments would
// unbalance the stack, but the test has failed by then anyway.
void DORVEX_HOST_CALL FakeConnection::Stray(FakeConnection* self) { ++self->strayCalls; }

// --- COM-style interface ---------------------------------------------------------------------

FakeComObject::FakeComObject() {
  // COM order: QueryInterface, AddRef, Release. Only the third is expected; the first two merely
  // raise otherCalls.
  static const TableEntry table[] = {Fn(&Other), Fn(&Other), Fn(&Release)};
  this->table = table;
}

// Counts without deleting, so a test can still read the object after its release.
uint32_t DORVEX_HOST_CALL FakeComObject::Release(FakeComObject* self) {
  ++self->releases;
  return 0;
}

uint32_t DORVEX_HOST_CALL FakeComObject::Other(FakeComObject* self) {
  ++self->otherCalls;
  return 0;
}

}  // namespace dorvex::test
