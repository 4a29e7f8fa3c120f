// The record's operations, called through its tables by entry number, as the host calls them.
#include <type_traits>

#include "tools/hostkit/hostkit.h"

namespace dorvex::hostkit {

namespace {

enum { kInitDone = 0, kLanguageExtender = 1, kLocale = 2 };

// On 32-bit Windows the callee removes its arguments (stdcall). An add-in that gets that
// wrong leaves the stack pointer off after the call; every call is checked for it.
#if defined(_WIN32) && !defined(_WIN64) && defined(__GNUC__)
uint32_t g_stack_mismatches = 0;

template <typename Fn>
struct Checked {
  Fn fn;
  template <typename... A>
  auto operator()(A... args) const {
    uintptr_t before, after;
    asm volatile("movl %%esp, %0" : "=r"(before)::"memory");
    if constexpr (std::is_void_v<decltype(fn(args...))>) {
      fn(args...);
      asm volatile("movl %%esp, %0" : "=r"(after)::"memory");
      if (before != after) ++g_stack_mismatches;
    } else {
      auto result = fn(args...);
      asm volatile("movl %%esp, %0" : "=r"(after)::"memory");
      if (before != after) ++g_stack_mismatches;
      return result;
    }
  }
};
#else
constexpr uint32_t g_stack_mismatches = 0;

template <typename Fn>
struct Checked {
  Fn fn;
  template <typename... A>
  auto operator()(A... args) const {
    return fn(args...);
  }
};
#endif

template <typename Fn>
Checked<Fn> Op(Record* r, int which, int k) {
  return Checked<Fn>{reinterpret_cast<Fn>(Operation(r, which, k))};
}

// The host's view of the operations: the interface pointer first, one-byte booleans.
using BoolOfPtr = uint8_t(HOSTKIT_CALL*)(void*, void*);
using IntOf = int32_t(HOSTKIT_CALL*)(void*);
using VoidOf = void(HOSTKIT_CALL*)(void*);
using IntOfText = int32_t(HOSTKIT_CALL*)(void*, const char16_t*);
using TextOfIntInt = const char16_t*(HOSTKIT_CALL*)(void*, int32_t, int32_t);
using BoolOfIntVar = uint8_t(HOSTKIT_CALL*)(void*, int32_t, Variant*);
using BoolOfInt = uint8_t(HOSTKIT_CALL*)(void*, int32_t);
using IntOfInt = int32_t(HOSTKIT_CALL*)(void*, int32_t);
using BoolOfIntIntVar = uint8_t(HOSTKIT_CALL*)(void*, int32_t, int32_t, Variant*);
using BoolOfIntVarInt = uint8_t(HOSTKIT_CALL*)(void*, int32_t, Variant*, int32_t);
using BoolOfIntVarVarInt = uint8_t(HOSTKIT_CALL*)(void*, int32_t, Variant*, Variant*, int32_t);
using BoolOfTextOut = uint8_t(HOSTKIT_CALL*)(void*, char16_t**);
using VoidOfText = void(HOSTKIT_CALL*)(void*, const char16_t*);

}  // namespace

uint32_t StackMismatches() { return g_stack_mismatches; }

void* Interface(Record* r, int which) { return &r->word[which]; }

void* TableEntry(const Record* r, int which, int index) {
  auto* table = static_cast<void* const*>(r->word[which]);
  return table[index];
}

void* Operation(const Record* r, int which, int k) {
  return TableEntry(r, which, k - 1 + HOSTKIT_DTOR_SLOTS);
}

uint8_t Init(Record* r, Connection* conn) {
  return Op<BoolOfPtr>(r, kInitDone, 1)(Interface(r, kInitDone), conn);
}
uint8_t SetMemManager(Record* r, MemoryManager* mm) {
  return Op<BoolOfPtr>(r, kInitDone, 2)(Interface(r, kInitDone), mm);
}
int32_t GetInfo(Record* r) { return Op<IntOf>(r, kInitDone, 3)(Interface(r, kInitDone)); }
void Done(Record* r) { Op<VoidOf>(r, kInitDone, 4)(Interface(r, kInitDone)); }

#define LE(k, Type) Op<Type>(r, kLanguageExtender, k)(Interface(r, kLanguageExtender)

uint8_t RegisterExtensionAs(Record* r, char16_t** out) { return LE(1, BoolOfTextOut), out);
}
int32_t GetNProps(Record* r) { return LE(2, IntOf));
}
int32_t FindProp(Record* r, const char16_t* name) { return LE(3, IntOfText), name);
}
const char16_t* GetPropName(Record* r, int32_t num, int32_t alias) {
  return LE(4, TextOfIntInt), num, alias);
}
uint8_t GetPropVal(Record* r, int32_t num, Variant* value) {
  return LE(5, BoolOfIntVar), num, value);
}
uint8_t SetPropVal(Record* r, int32_t num, Variant* value) {
  return LE(6, BoolOfIntVar), num, value);
}
uint8_t IsPropReadable(Record* r, int32_t num) { return LE(7, BoolOfInt), num);
}
uint8_t IsPropWritable(Record* r, int32_t num) { return LE(8, BoolOfInt), num);
}
int32_t GetNMethods(Record* r) { return LE(9, IntOf));
}
int32_t FindMethod(Record* r, const char16_t* name) { return LE(10, IntOfText), name);
}
const char16_t* GetMethodName(Record* r, int32_t num, int32_t alias) {
  return LE(11, TextOfIntInt), num, alias);
}
int32_t GetNParams(Record* r, int32_t num) { return LE(12, IntOfInt), num);
}
uint8_t GetParamDefValue(Record* r, int32_t num, int32_t param, Variant* value) {
  return LE(13, BoolOfIntIntVar), num, param, value);
}
uint8_t HasRetVal(Record* r, int32_t num) { return LE(14, BoolOfInt), num);
}
uint8_t CallAsProc(Record* r, int32_t num, Variant* params, int32_t count) {
  return LE(15, BoolOfIntVarInt), num, params, count);
}
uint8_t CallAsFunc(Record* r, int32_t num, Variant* ret, Variant* params, int32_t count) {
  return LE(16, BoolOfIntVarVarInt), num, ret, params, count);
}

#undef LE

void SetLocale(Record* r, const char16_t* locale) {
  Op<VoidOfText>(r, kLocale, 1)(Interface(r, kLocale), locale);
}

std::u16string TakeName(MemoryManager* mm, const char16_t* name) {
  std::u16string s = Text(name);
  if (name != nullptr) MemoryRelease(mm, const_cast<char16_t*>(name));
  return s;
}

}  // namespace dorvex::hostkit
