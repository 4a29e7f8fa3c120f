// Calls into the host's two interfaces by slot number, with the host's calling convention.
#include "addin/v8napi.h"

namespace {

// Slot numbers of the host's interfaces, counting the destructor as one slot; the first
// table entry of slot k is k + V8_DTOR_SLOTS - 1.
constexpr int kAllocMemory = 1;
constexpr int kFreeMemory = 2;
constexpr int kAddError = 1;
constexpr int kSetEventBufferDepth = 5;
constexpr int kExternalEvent = 7;
constexpr int kCleanEventBuffer = 8;

template <class Fn, class Intf>
Fn Slot(Intf* intf, int slot) {
  // The interface's first word is the address of its table of function addresses.
  V8TableEntry* table = *reinterpret_cast<V8TableEntry**>(intf);
  return reinterpret_cast<Fn>(table[slot + V8_DTOR_SLOTS - 1]);
}

// The host answers one byte, nonzero meaning true.
using AllocMemoryFn = uint8_t(V8_CALL*)(TV8MemoryManager*, void**, uint32_t);
using FreeMemoryFn = void(V8_CALL*)(TV8MemoryManager*, void**);
using AddErrorFn = uint8_t(V8_CALL*)(TV8AddInDefBase*, uint16_t, const char16_t*, const char16_t*,
                                     int32_t);
using SetEventBufferDepthFn = uint8_t(V8_CALL*)(TV8AddInDefBase*, int32_t);
using ExternalEventFn = uint8_t(V8_CALL*)(TV8AddInDefBase*, const char16_t*, const char16_t*,
                                          const char16_t*);
using CleanEventBufferFn = void(V8_CALL*)(TV8AddInDefBase*);

}  // namespace

bool V8AllocMemory(TV8MemoryManager* mm, void** p, uint32_t bytes) {
  if (!mm) return false;
  return Slot<AllocMemoryFn>(mm, kAllocMemory)(mm, p, bytes) != 0;
}

void V8FreeMemory(TV8MemoryManager* mm, void** p) {
  if (mm) Slot<FreeMemoryFn>(mm, kFreeMemory)(mm, p);
}

bool V8AddError(TV8AddInDefBase* v8, uint16_t code, const char16_t* source, const char16_t* descr,
                int32_t scode) {
  if (!v8) return false;
  return Slot<AddErrorFn>(v8, kAddError)(v8, code, source, descr, scode) != 0;
}

bool V8SetEventBufferDepth(TV8AddInDefBase* v8, int32_t depth) {
  if (!v8) return false;
  return Slot<SetEventBufferDepthFn>(v8, kSetEventBufferDepth)(v8, depth) != 0;
}

bool V8ExternalEvent(TV8AddInDefBase* v8, const char16_t* source, const char16_t* message,
                     const char16_t* data) {
  if (!v8) return false;
  return Slot<ExternalEventFn>(v8, kExternalEvent)(v8, source, message, data) != 0;
}

void V8CleanEventBuffer(TV8AddInDefBase* v8) {
  if (v8) Slot<CleanEventBufferFn>(v8, kCleanEventBuffer)(v8);
}
