// The user-object base: its default operations and the setters that fill host variants,
// with texts and blobs in blocks from the host's memory manager.
#include <cstring>

#include "addin/v8napi.h"
#include "platform/names.h"

namespace {

// Supplies the default behaviour of a user object and moves values into host variants. Each setter
// first has V8ClearVar release what the variant held, then sets the type and the value, and takes
// memory for texts and blobs from hostMemory, so these need SetMemManager to have stored a manager
// first. The type is compared without its flag bits, which the mask removes.
uint32_t TypeOf(const V8Variant* V) { return V->vt & VTYPE_TYPEMASK; }

// Wide texts and blobs go through this field too, which works only as long as pstrVal and pwstrVal
// share one address in the variant.
void** PointerField(V8Variant* V) { return reinterpret_cast<void**>(&V->pstrVal); }

// COM-style interfaces: QueryInterface, AddRef, Release.
using ReleaseFn = uint32_t(V8_CALL*)(void*);
// Counted from 0 with no destructor positions, unlike the host's own interfaces.
constexpr int kReleaseSlot = 2;

}  // namespace

// Destructors are noexcept by default; stating the opposite lets an exception reach whoever
// deletes the object instead of ending the process.
UserObject::~UserObject() noexcept(false) {}

bool UserObject::Init() { return true; }
int32_t UserObject::GetInfo() { return 2000; }
void UserObject::SetLocale() {}
void UserObject::Done() {}
bool UserObject::SetMemManager() { return true; }

void UserObject::V8ClearVar(V8Variant* V) {
  if (!V) return;
  switch (TypeOf(V)) {
    case VTYPE_PSTR:
    case VTYPE_PWSTR:
    case VTYPE_BLOB:
      // Without a manager the block can't be returned, but the variant is still zeroed below.
      if (V->pstrVal && hostMemory) V8FreeMemory(hostMemory, PointerField(V));
      break;
    case VTYPE_INTERFACE: {
      void* intf = V->pInterfaceVal;
      // Cleared before Release, so code that runs during the release no longer finds the interface
      // in the variant.
      V->pInterfaceVal = nullptr;
      if (intf) {
        V8TableEntry* table = *static_cast<V8TableEntry**>(intf);
        reinterpret_cast<ReleaseFn>(table[kReleaseSlot])(intf);
      }
      break;
    }
    default:
      break;
  }
  std::memset(static_cast<void*>(V), 0, sizeof(V8Variant));
}

void UserObject::V8SetBool(V8Variant* V, bool Value) {
  if (!V) return;
  V8ClearVar(V);
  V->vt = VTYPE_BOOL;
  V->bVal = Value ? 1 : 0;
}

void UserObject::V8SetInt(V8Variant* V, int32_t Value) {
  if (!V) return;
  V8ClearVar(V);
  V->vt = VTYPE_I4;
  V->lVal = Value;
}

void UserObject::V8SetDouble(V8Variant* V, double Value) {
  if (!V) return;
  V8ClearVar(V);
  V->vt = VTYPE_R8;
  V->dblVal = Value;
}

void UserObject::V8SetDate(V8Variant* V, double Value) {
  if (!V) return;
  V8ClearVar(V);
  V->vt = VTYPE_DATE;
  V->date = Value;
}

// A null variant or missing manager is refused before anything is touched; a later failure leaves
// the old value already released. Value must not view the variant's own text, which is freed
// before the copy.
bool UserObject::V8SetWString(V8Variant* V, std::u16string_view Value) {
  if (!V || !hostMemory) return false;
  V8ClearVar(V);
  V->vt = VTYPE_PWSTR;  // before the request: a refused one leaves the type set
  const size_t n = Value.size();
  // Two bytes a character plus the terminator: 3 characters need 8 bytes, though wstrLen is set to
  // 3.
  const size_t bytes = n * 2 + 2;
  if (bytes > UINT32_MAX) return false;
  if (!V8AllocMemory(hostMemory, PointerField(V), static_cast<uint32_t>(bytes)) || !V->pwstrVal) {
    return false;
  }
  if (n) std::memcpy(V->pwstrVal, Value.data(), n * 2);
  V->pwstrVal[n] = 0;
  V->wstrLen = static_cast<uint32_t>(n);
  return true;
}

bool UserObject::V8SetString(V8Variant* V, const std::string& Value) {
  // Passes on only the characters up to the first zero, as V8SetPChar measures the text itself.
  return V8SetPChar(V, Value.c_str());
}

bool UserObject::V8SetPChar(V8Variant* V, const char* Value) {
  // A null text counts as success and leaves the variant as it was.
  if (!Value) return true;
  if (!V || !hostMemory) return false;
  V8ClearVar(V);
  V->vt = VTYPE_PSTR;
  const size_t n = std::strlen(Value);
  // The terminator must fit in the 32-bit size as well, so the longest text accepted is 4294967294
  // bytes.
  if (n >= UINT32_MAX) return false;
  if (!V8AllocMemory(hostMemory, PointerField(V), static_cast<uint32_t>(n + 1)) || !V->pstrVal) {
    return false;
  }
  std::memcpy(V->pstrVal, Value, n + 1);
  V->strLen = static_cast<uint32_t>(n);
  return true;
}

bool UserObject::V8SetBlob(V8Variant* V, const void* Value, int32_t Length) {
  if (!Value) return true;
  if (!V || !hostMemory) return false;
  V8ClearVar(V);
  V->vt = VTYPE_BLOB;
  // A negative length is a request the host could only refuse.
  if (Length < 0) return false;
  if (!V8AllocMemory(hostMemory, PointerField(V), static_cast<uint32_t>(Length))) return false;
  if (Length > 0) {
    // A null block is a failure only when there are bytes to copy; an empty blob may have none.
    if (!V->pstrVal) return false;
    std::memcpy(V->pstrVal, Value, static_cast<size_t>(Length));
  }
  V->strLen = static_cast<uint32_t>(Length);
  return true;
}

// The block is not freed here: it passes to the caller, and the operations hand it on to the host.
char16_t* V8AllocWString(HostMemoryManager* mm, std::u16string_view text) {
  const size_t n = text.size();
  const size_t bytes = n * 2 + 2;
  if (!mm || bytes > UINT32_MAX) return nullptr;
  void* block = nullptr;
  if (!V8AllocMemory(mm, &block, static_cast<uint32_t>(bytes))) {
    return static_cast<char16_t*>(block);
  }
  if (!block) return nullptr;
  auto* copy = static_cast<char16_t*>(block);
  if (n) std::memcpy(copy, text.data(), n * 2);
  copy[n] = 0;
  return copy;
}

std::u16string V8GetWString(const V8Variant* V) {
  if (!V || TypeOf(V) != VTYPE_PWSTR || !V->pwstrVal) return std::u16string();
  // Reads up to the terminating zero and does not consult wstrLen. A null variant, another type or
  // a null pointer gives an empty string.
  return std::u16string(V->pwstrVal);
}

bool SameName(std::u16string_view a, std::u16string_view b) {
  return dorvex::platform::NamesEqual(a, b);
}
