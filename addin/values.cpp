// Reading the host's parameters and filling its result variant; texts go into blocks of the
// host's memory manager, and whatever a variant held goes back before it is overwritten.
#include <cstring>

#include "addin/operations.h"

namespace dorvex::addin {
namespace {

uint16_t TypeOf(const Variant* value) { return value->vt & kTypeMask; }

void** PointerField(Variant* value) { return reinterpret_cast<void**>(&value->pstrVal); }

using ReleaseFn = uint32_t(DORVEX_HOST_CALL*)(void*);

}  // namespace

std::u16string Params::Text(long index) const {
  // The host's array holds the registered count; a shorter one is never read past its end.
  if (!data_ || index < 0 || index >= count_) return std::u16string();
  const Variant* value = &data_[index];
  if (TypeOf(value) != kTypePwstr || !value->pwstrVal) return std::u16string();
  return std::u16string(value->pwstrVal);
}

void ComponentBase::Clear(Variant* value) {
  switch (TypeOf(value)) {
    case kTypePstr:
    case kTypePwstr:
    case kTypeBlob:
      if (value->pstrVal && memory_) FreeMemory(memory_, PointerField(value));
      break;
    case kTypeInterface: {
      void* held = value->pInterfaceVal;
      value->pInterfaceVal = nullptr;
      if (held) {
        TableEntry* table = *static_cast<TableEntry**>(held);
        reinterpret_cast<ReleaseFn>(table[kEntryRelease])(held);
      }
      break;
    }
    default:
      break;
  }
  std::memset(static_cast<void*>(value), 0, sizeof(Variant));
}

void ComponentBase::SetBool(Variant* result, bool value) {
  if (!result) return;
  Clear(result);
  result->vt = kTypeBool;
  result->bVal = value ? 1 : 0;
}

bool ComponentBase::SetString(Variant* result, std::u16string_view text) {
  if (!result || !memory_) return false;
  Clear(result);
  result->vt = kTypePwstr;  // before the request: a refused one leaves the type set
  const size_t n = text.size();
  const size_t bytes = n * 2 + 2;
  if (bytes > UINT32_MAX) return false;
  // Straight into the result's pointer, as the host reads it.
  if (!AllocMemory(memory_, PointerField(result), static_cast<uint32_t>(bytes)) ||
      !result->pwstrVal) {
    return false;
  }
  if (n) std::memcpy(result->pwstrVal, text.data(), n * 2);
  result->pwstrVal[n] = 0;
  result->wstrLen = static_cast<uint32_t>(n);
  return true;
}

}  // namespace dorvex::addin
