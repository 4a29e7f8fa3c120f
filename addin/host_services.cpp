// Calls into the host's memory manager and connection by slot number, with the host's calling
// convention.
#include <cstring>

#include "addin/operations.h"

namespace dorvex::addin {
namespace {

template <class Fn, class Service>
Fn Slot(Service* service, int slot) {
  // The service's first word is the address of its table of function addresses.
  TableEntry* table = *reinterpret_cast<TableEntry**>(service);
  return reinterpret_cast<Fn>(table[slot + kDestructorSlots - 1]);
}

// The host answers one byte, nonzero meaning true.
using AllocMemoryFn = uint8_t(DORVEX_HOST_CALL*)(HostMemoryManager*, void**, unsigned long);
using FreeMemoryFn = void(DORVEX_HOST_CALL*)(HostMemoryManager*, void**);
using AddErrorFn = uint8_t(DORVEX_HOST_CALL*)(HostConnection*, uint16_t, const char16_t*,
                                              const char16_t*, long);
using SetEventBufferDepthFn = uint8_t(DORVEX_HOST_CALL*)(HostConnection*, long);
using ExternalEventFn = uint8_t(DORVEX_HOST_CALL*)(HostConnection*, const char16_t*,
                                                   const char16_t*, const char16_t*);
using CleanEventBufferFn = void(DORVEX_HOST_CALL*)(HostConnection*);

constexpr char16_t kErrorSource[] = u"Внешняя компонента";
// E_FAIL is a 32-bit code; a 64-bit host `long` gets it sign-extended.
constexpr long kErrorFail = static_cast<int32_t>(0x80004005u);

}  // namespace

bool AllocMemory(HostMemoryManager* memory, void** block, unsigned long bytes) {
  if (!memory) return false;
  return Slot<AllocMemoryFn>(memory, kSlotAllocMemory)(memory, block, bytes) != 0;
}

void FreeMemory(HostMemoryManager* memory, void** block) {
  if (memory) Slot<FreeMemoryFn>(memory, kSlotFreeMemory)(memory, block);
}

char16_t* HostCopy(HostMemoryManager* memory, std::u16string_view text) {
  const size_t n = text.size();
  const size_t bytes = n * 2 + 2;
  if (!memory || bytes > UINT32_MAX) return nullptr;
  void* block = nullptr;
  // A refusal hands back whatever the host left in the pointer.
  if (!AllocMemory(memory, &block, static_cast<uint32_t>(bytes))) {
    return static_cast<char16_t*>(block);
  }
  if (!block) return nullptr;
  auto* copy = static_cast<char16_t*>(block);
  if (n) std::memcpy(copy, text.data(), n * 2);
  copy[n] = 0;
  return copy;
}

bool Host::AddError(uint16_t code, const char16_t* text) const {
  if (!connection_) return false;
  return Slot<AddErrorFn>(connection_, kSlotAddError)(connection_, code, kErrorSource, text,
                                                      kErrorFail) != 0;
}

bool Host::ExternalEvent(const char16_t* source, const char16_t* message,
                         const char16_t* data) const {
  if (!connection_) return false;
  return Slot<ExternalEventFn>(connection_, kSlotExternalEvent)(connection_, source, message,
                                                                data) != 0;
}

bool Host::SetEventBufferDepth(long depth) const {
  if (!connection_) return false;
  return Slot<SetEventBufferDepthFn>(connection_, kSlotSetEventBufferDepth)(connection_, depth) !=
         0;
}

void Host::CleanEventBuffer() const {
  if (connection_) Slot<CleanEventBufferFn>(connection_, kSlotCleanEventBuffer)(connection_);
}

}  // namespace dorvex::addin
