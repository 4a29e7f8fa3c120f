// The host's operations over a user object. No exception leaves an operation.
#include "addin/operations.h"

#include <climits>
#include <cstring>
#include <exception>

#include "base/text.h"

namespace dorvex::ops {
namespace {

const MethodRecord* MethodOf(const UserObject* obj, long num) {
  const ClassRecord* cls = obj ? obj->classRecord : nullptr;
  if (!cls || num < 0 || num >= cls->MethCount) return nullptr;
  return cls->MethList[static_cast<size_t>(num)].get();
}

const PropertyRecord* PropOf(const UserObject* obj, long num) {
  const ClassRecord* cls = obj ? obj->classRecord : nullptr;
  if (!cls || num < 0 || num >= cls->PropCount) return nullptr;
  return cls->PropList[static_cast<size_t>(num)].get();
}

std::u16string_view Text(const char16_t* p) { return p ? std::u16string_view(p) : u""; }

// A registered routine takes a 32-bit count; a larger one from a 64-bit host is clamped, as no
// array the host builds is that long.
int32_t Count(long count) {
  if (count > INT32_MAX) return INT32_MAX;
  if (count < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(count);
}

// Runs a registered routine; a failure becomes the host's error record and false.
template <class Routine>
bool Guarded(UserObject* obj, Routine routine) noexcept {
  try {
    try {
      return routine();
    } catch (const std::exception& e) {
      if (obj->hostConnection) {
        const std::u16string message = dorvex::FromUtf8(e.what());
        V8AddError(obj->hostConnection, ADDIN_E_FAIL, kV8ErrorSource, message.c_str(), V8_E_FAIL);
      }
    }
  } catch (...) {
    // Not an error with a message, or the report itself failed: false is all we can say.
  }
  return false;
}

template <class List, class Loc, class Eng>
long FindByName(const List& list, int32_t count, const char16_t* name, Loc loc, Eng eng) {
  const std::u16string_view wanted = Text(name);
  for (int32_t i = 0; i < count; ++i) {
    const auto& entry = *list[static_cast<size_t>(i)];
    if (SameName(entry.*loc, wanted) || SameName(entry.*eng, wanted)) return i;
  }
  return -1;
}

}  // namespace

bool Init(UserObject* obj, HostConnection* connection) noexcept {
  try {
    obj->hostConnection = connection;
    return obj->Init();
  } catch (...) {
    return false;
  }
}

bool SetMemManager(UserObject* obj, HostMemoryManager* mm) noexcept {
  try {
    obj->hostMemory = mm;
    return obj->SetMemManager();
  } catch (...) {
    return false;
  }
}

long GetInfo(UserObject* obj) noexcept {
  try {
    return obj->GetInfo();
  } catch (...) {
    return 0;
  }
}

void Done(UserObject* obj) noexcept {
  try {
    obj->Done();
  } catch (...) {
  }
}

bool RegisterExtensionAs(UserObject* obj, char16_t** out) noexcept {
  try {
    const ClassRecord* cls = obj ? obj->classRecord : nullptr;
    if (!out || !cls) return false;
    *out = V8AllocWString(obj->hostMemory, cls->RegisterExtensionAs);
    return true;
  } catch (...) {
    return false;
  }
}

long GetNProps(UserObject* obj) noexcept {
  const ClassRecord* cls = obj ? obj->classRecord : nullptr;
  return cls ? cls->PropCount : 0;
}

long FindProp(UserObject* obj, const char16_t* name) noexcept {
  try {
    const ClassRecord* cls = obj ? obj->classRecord : nullptr;
    if (!cls) return -1;
    return FindByName(cls->PropList, cls->PropCount, name, &PropertyRecord::PropNameLoc,
                      &PropertyRecord::PropName);
  } catch (...) {
    return -1;
  }
}

char16_t* GetPropName(UserObject* obj, long num, long alias) noexcept {
  try {
    const PropertyRecord* prop = PropOf(obj, num);
    if (!prop) return nullptr;
    return V8AllocWString(obj->hostMemory, alias == 0 ? prop->PropName : prop->PropNameLoc);
  } catch (...) {
    return nullptr;
  }
}

bool GetPropVal(UserObject* obj, long num, V8Variant* value) noexcept {
  const PropertyRecord* prop = PropOf(obj, num);
  if (!prop || !prop->PropGetSet) return false;
  return Guarded(obj, [&] { return prop->PropGetSet(obj, value, true, obj->hostConnection); });
}

bool SetPropVal(UserObject* obj, long num, V8Variant* value) noexcept {
  const PropertyRecord* prop = PropOf(obj, num);
  if (!prop || !prop->PropGetSet) return false;
  return Guarded(obj, [&] { return prop->PropGetSet(obj, value, false, obj->hostConnection); });
}

bool IsPropReadable(UserObject* obj, long num) noexcept {
  const PropertyRecord* prop = PropOf(obj, num);
  return prop && prop->IsReadable;
}

bool IsPropWritable(UserObject* obj, long num) noexcept {
  const PropertyRecord* prop = PropOf(obj, num);
  return prop && prop->IsWritable;
}

long GetNMethods(UserObject* obj) noexcept {
  const ClassRecord* cls = obj ? obj->classRecord : nullptr;
  return cls ? cls->MethCount : 0;
}

long FindMethod(UserObject* obj, const char16_t* name) noexcept {
  try {
    const ClassRecord* cls = obj ? obj->classRecord : nullptr;
    if (!cls) return -1;
    return FindByName(cls->MethList, cls->MethCount, name, &MethodRecord::MethNameLoc,
                      &MethodRecord::MethName);
  } catch (...) {
    return -1;
  }
}

char16_t* GetMethodName(UserObject* obj, long num, long alias) noexcept {
  try {
    const MethodRecord* meth = MethodOf(obj, num);
    if (!meth) return nullptr;
    return V8AllocWString(obj->hostMemory, alias == 0 ? meth->MethName : meth->MethNameLoc);
  } catch (...) {
    return nullptr;
  }
}

long GetNParams(UserObject* obj, long num) noexcept {
  const MethodRecord* meth = MethodOf(obj, num);
  return meth ? meth->ParamCount : 0;
}

bool GetParamDefValue(UserObject* obj, long num, long param, V8Variant* value) noexcept {
  const MethodRecord* meth = MethodOf(obj, num);
  if (!meth || !value) return false;
  // The first default registered for the parameter wins.
  for (const DefaultParam& entry : meth->DefParams->Values) {
    if (entry.Num == param) {
      std::memcpy(static_cast<void*>(value), &entry.Value, sizeof(V8Variant));
      return true;
    }
  }
  return false;
}

bool HasRetVal(UserObject* obj, long num) noexcept {
  const MethodRecord* meth = MethodOf(obj, num);
  return meth && meth->IsFunction;
}

// A routine is only called with the argument list of its own kind: a function asked for as
// a procedure (or the other way round) is refused.
bool CallAsProc(UserObject* obj, long num, V8Variant* params, long count) noexcept {
  const MethodRecord* meth = MethodOf(obj, num);
  if (!meth || meth->IsFunction || !meth->Execute) return false;
  auto routine = reinterpret_cast<ProcedureRoutine>(meth->Execute);
  return Guarded(obj, [&] { return routine(obj, params, Count(count), obj->hostConnection); });
}

bool CallAsFunc(UserObject* obj, long num, V8Variant* ret, V8Variant* params, long count) noexcept {
  const MethodRecord* meth = MethodOf(obj, num);
  if (!meth || !meth->IsFunction || !meth->Execute) return false;
  auto routine = reinterpret_cast<FunctionRoutine>(meth->Execute);
  return Guarded(obj, [&] { return routine(obj, ret, params, Count(count), obj->hostConnection); });
}

void SetLocale(UserObject* obj, const char16_t* name) noexcept {
  try {
    obj->locale = Text(name);
    obj->SetLocale();
  } catch (...) {
  }
}

void SetUserInterfaceLanguageCode(UserObject* obj, const char16_t* code) noexcept {
  try {
    obj->interfaceLanguage = Text(code);
  } catch (...) {
  }
}

}  // namespace dorvex::ops
