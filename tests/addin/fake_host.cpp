#include "addin/fake_host.h"

#include <cstdlib>

namespace {

template <class F>
V8TableEntry Fn(F fn) {
  return reinterpret_cast<V8TableEntry>(fn);
}

void V8_CALL HarmlessDestructor(void*) {}

std::u16string Text(const char16_t* p) { return p ? std::u16string(p) : u"<null>"; }

}  // namespace

// --- memory manager ----------------------------------------------------------------------

FakeMemoryManager::FakeMemoryManager() {
  // IMemoryManager: destructor, AllocMemory, FreeMemory.
  static const V8TableEntry table[] = {
#if V8_DTOR_SLOTS == 2
    Fn(&HarmlessDestructor),
#endif
    Fn(&HarmlessDestructor),
    Fn(&Alloc),
    Fn(&Free)
  };
  this->table = table;
}

FakeMemoryManager::~FakeMemoryManager() {
  for (auto& [block, size] : live) std::free(block);
}

uint8_t V8_CALL FakeMemoryManager::Alloc(FakeMemoryManager* self, void** p, uint32_t bytes) {
  self->requests.push_back(bytes);
  if (self->refuse) {
    *p = self->leftOnRefusal;
    return 0;
  }
  void* block = std::malloc(bytes ? bytes : 1);
  self->live[block] = bytes;
  *p = block;
  return 1;
}

void V8_CALL FakeMemoryManager::Free(FakeMemoryManager* self, void** p) {
  self->freedFrom.push_back(p);
  self->freed.push_back(*p);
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
  static const V8TableEntry table[] = {
#if V8_DTOR_SLOTS == 2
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

uint8_t V8_CALL FakeConnection::AddError(FakeConnection* self, uint16_t code,
                                         const char16_t* source, const char16_t* descr,
                                         int32_t scode) {
  self->errors.push_back({code, Text(source), Text(descr), scode});
  self->calls.push_back(u"Error");
  return self->answer;
}

uint8_t V8_CALL FakeConnection::SetEventBufferDepth(FakeConnection* self, int32_t depth) {
  self->calls.push_back(u"Depth " + std::u16string(1, char16_t(u'0' + depth)));
  return self->answer;
}

uint8_t V8_CALL FakeConnection::ExternalEvent(FakeConnection* self, const char16_t* src,
                                              const char16_t* msg, const char16_t* data) {
  self->calls.push_back(u"Event " + Text(src) + u"|" + Text(msg) + u"|" + Text(data));
  return self->answer;
}

void V8_CALL FakeConnection::CleanEventBuffer(FakeConnection* self) {
  self->calls.push_back(u"Clean");
}

// Takes only the interface pointer; with stdcall a stray call with more arguments would
// unbalance the stack, but the test has failed by then anyway.
void V8_CALL FakeConnection::Stray(FakeConnection* self) { ++self->strayCalls; }

// --- COM-style interface ---------------------------------------------------------------------

FakeComObject::FakeComObject() {
  static const V8TableEntry table[] = {Fn(&Other), Fn(&Other), Fn(&Release)};
  this->table = table;
}

uint32_t V8_CALL FakeComObject::Release(FakeComObject* self) {
  ++self->releases;
  return 0;
}

uint32_t V8_CALL FakeComObject::Other(FakeComObject* self) {
  ++self->otherCalls;
  return 0;
}
