/*
 * Plays the host for the library under test, using plain objects whose first word points at a
 * table of function pointers. Each constructor installs a static table, and the order of its
 * entries is the contract, since slots are found by position alone. A call through a slot lands in
 * a static function that takes the object as `self`, notes what was asked and gives a preset
 * result. The connection funnels its expected calls through one locked `Record`, so a test may
 * read them while another thread reports.
 */
#include "addin/fake_host.h"

#include <cstdlib>
#include <string>

namespace dorvex::test {
namespace {

template <class F>
TableEntry Fn(F fn) {
  // Erases the signature so that unlike functions fit one table; a caller must cast back to the
  // exact signature and calling convention.
  return reinterpret_cast<TableEntry>(fn);
}

void DORVEX_HOST_CALL HarmlessDestructor(void*) {}

// Spells out null so that a test can tell it from an empty string.
std::u16string Text(const char16_t* p) { return p ? std::u16string(p) : u"<null>"; }

}  // namespace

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
  this->table = table;
}

FakeMemoryManager::~FakeMemoryManager() {
  // Blocks never handed back are released here; a test that looks for leaks has to read `live`
  // before this runs.
  for (auto& [block, size] : live) std::free(block);
}

uint8_t DORVEX_HOST_CALL FakeMemoryManager::Alloc(FakeMemoryManager* self, void** p,
                                                  unsigned long bytes) {
  // Noted before the refusal check, so refused requests are listed too.
  self->requests.push_back(static_cast<uint32_t>(bytes));
  if (self->refuse) {
    *p = self->leftOnRefusal;
    return 0;
  }
  // `malloc(0)` may return null, so one byte is taken to get a distinct key; `live` still records
  // the size as 0.
  void* block = std::malloc(bytes ? bytes : 1);
  self->live[block] = static_cast<uint32_t>(bytes);
  *p = block;
  return 1;
}

void DORVEX_HOST_CALL FakeMemoryManager::Free(FakeMemoryManager* self, void** p) {
  self->freedFrom.push_back(p);
  self->freed.push_back(*p);
  auto it = self->live.find(*p);
  // A second hand-back of a block ends here, because the first erased it: it is counted and not
  // freed again, which keeps the heap intact.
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

void FakeConnection::Record(std::u16string call, const Error* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Error, text and thread id go in under one lock, so `calls_` and `threads_` stay equal in
  // length.
  if (error) errors_.push_back(*error);
  calls_.push_back(std::move(call));
  threads_.push_back(std::this_thread::get_id());
}

std::vector<FakeConnection::Error> FakeConnection::Errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

std::vector<std::u16string> FakeConnection::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void FakeConnection::ForgetCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Errors survive this; only the texts and their threads start afresh.
  calls_.clear();
  threads_.clear();
}

bool FakeConnection::AllCallsFrom(std::thread::id thread) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // With nothing recorded the answer is true, so a test should also check that calls arrived.
  for (const auto& t : threads_) {
    if (t != thread) return false;
  }
  return true;
}

uint8_t DORVEX_HOST_CALL FakeConnection::AddError(FakeConnection* self, uint16_t code,
                                                  const char16_t* source, const char16_t* descr,
                                                  long scode) {
  const Error e{code, Text(source), Text(descr), scode};
  self->Record(u"Error", &e);
  return self->answer;
}

uint8_t DORVEX_HOST_CALL FakeConnection::SetEventBufferDepth(FakeConnection* self, long depth) {
  std::u16string text = u"Depth ";
  // Digits and the minus sign are ASCII, so widening each char gives valid UTF-16: 2 becomes
  // "Depth 2".
  for (char c : std::to_string(depth)) text += static_cast<char16_t>(c);
  self->Record(text);
  return self->answer;
}

uint8_t DORVEX_HOST_CALL FakeConnection::ExternalEvent(FakeConnection* self, const char16_t* src,
                                                       const char16_t* msg, const char16_t* data) {
  self->Record(u"Event " + Text(src) + u"|" + Text(msg) + u"|" + Text(data));
  ++self->events_;
  return self->answer;
}

void DORVEX_HOST_CALL FakeConnection::CleanEventBuffer(FakeConnection* self) {
  self->Record(u"Clean");
}

// Takes only the interface pointer; with stdcall a stray call with more arguments would
// unbalance the stack, but the test has failed by then anyway.
void DORVEX_HOST_CALL FakeConnection::Stray(FakeConnection* self) { ++self->strayCalls; }

// --- COM-style interface ---------------------------------------------------------------------

FakeComObject::FakeComObject() {
  // COM order with no destructor entries on either platform, which puts `Release` third.
  static const TableEntry table[] = {Fn(&Other), Fn(&Other), Fn(&Release)};
  this->table = table;
}

uint32_t DORVEX_HOST_CALL FakeComObject::Release(FakeComObject* self) {
  // Only counts; the object is not deleted, so the test can read the total afterwards.
  ++self->releases;
  return 0;
}

uint32_t DORVEX_HOST_CALL FakeComObject::Other(FakeComObject* self) {
  ++self->otherCalls;
  return 0;
}

}  // namespace dorvex::test
