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
using AllocMemoryFn = uint8_t(V8_CALL*)(HostMemoryManager*, void**, unsigned long);
using FreeMemoryFn = void(V8_CALL*)(HostMemoryManager*, void**);
using AddErrorFn = uint8_t(V8_CALL*)(HostConnection*, uint16_t, const char16_t*, const char16_t*,
                                     long);
using SetEventBufferDepthFn = uint8_t(V8_CALL*)(HostConnection*, long);
using ExternalEventFn = uint8_t(V8_CALL*)(HostConnection*, const char16_t*, const char16_t*,
                                          const char16_t*);
using CleanEventBufferFn = void(V8_CALL*)(HostConnection*);

}  // namespace

bool V8AllocMemory(HostMemoryManager* mm, void** p, unsigned long bytes) {
  if (!mm) return false;
  return Slot<AllocMemoryFn>(mm, kAllocMemory)(mm, p, bytes) != 0;
}

void V8FreeMemory(HostMemoryManager* mm, void** p) {
  if (mm) Slot<FreeMemoryFn>(mm, kFreeMemory)(mm, p);
}

bool V8AddError(HostConnection* v8, uint16_t code, const char16_t* source, const char16_t* descr,
                long scode) {
  if (!v8) return false;
  return Slot<AddErrorFn>(v8, kAddError)(v8, code, source, descr, scode) != 0;
}

bool V8SetEventBufferDepth(HostConnection* v8, long depth) {
  if (!v8) return false;
  return Slot<SetEventBufferDepthFn>(v8, kSetEventBufferDepth)(v8, depth) != 0;
}

bool V8ExternalEvent(HostConnection* v8, const char16_t* source, const char16_t* message,
                     const char16_t* data) {
  if (!v8) return false;
  return Slot<ExternalEventFn>(v8, kExternalEvent)(v8, source, message, data) != 0;
}

void V8CleanEventBuffer(HostConnection* v8) {
  if (v8) Slot<CleanEventBufferFn>(v8, kCleanEventBuffer)(v8);
}
