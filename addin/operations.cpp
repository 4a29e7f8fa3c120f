// The 21 operations of the component record's three tables. Each finds its user object four
// words past the interface pointer it was called through, whichever interface that is.
// No exception leaves an operation: the four that run registered routines report a failure
// to the host; the others return their failure value.
#include <cstring>
#include <exception>
#include <iterator>

#include "addin/v8napi.h"
#include "platform/text.h"

V8TableEntry InitDoneTable[kInitDoneOps + V8_DTOR_SLOTS];
V8TableEntry LanguageExtenderTable[kLanguageExtenderOps + V8_DTOR_SLOTS];
V8TableEntry LocaleTable[kLocaleOps + V8_DTOR_SLOTS];

namespace {

TV8UserObject* ObjectOf(void* intf) { return static_cast<TV8UserObject**>(intf)[4]; }

const TClassReg* ClassOf(void* intf) {
  TV8UserObject* obj = ObjectOf(intf);
  return obj ? obj->ClassReg : nullptr;
}

const TMethReg* MethodOf(void* intf, int32_t num) {
  const TClassReg* cls = ClassOf(intf);
  if (!cls || num < 0 || num >= cls->MethCount) return nullptr;
  return cls->MethList[static_cast<size_t>(num)].get();
}

const TPropReg* PropOf(void* intf, int32_t num) {
  const TClassReg* cls = ClassOf(intf);
  if (!cls || num < 0 || num >= cls->PropCount) return nullptr;
  return cls->PropList[static_cast<size_t>(num)].get();
}

std::u16string_view Text(const char16_t* p) { return p ? std::u16string_view(p) : u""; }

// Runs a registered routine; a failure becomes the host's error record and false.
template <class Routine>
bool Guarded(TV8UserObject* obj, Routine routine) noexcept {
  try {
    try {
      return routine();
    } catch (const std::exception& e) {
      if (obj->V8) {
        const std::u16string message = dorvex::FromUtf8(e.what());
        V8AddError(obj->V8, ADDIN_E_FAIL, kV8ErrorSource, message.c_str(), V8_E_FAIL);
      }
    }
  } catch (...) {
    // Not an error with a message, or the report itself failed: false is all we can say.
  }
  return false;
}

template <class Fn>
V8TableEntry Entry(Fn fn) {
  return reinterpret_cast<V8TableEntry>(fn);
}

// A destructor position: never called by the host, harmless if it is.
void V8_CALL NoDestructor(void*) noexcept {}

// --- IInitDoneBase ---------------------------------------------------------------------

bool V8_CALL OpInit(void* intf, TV8AddInDefBase* connection) noexcept {
  try {
    TV8UserObject* obj = ObjectOf(intf);
    obj->V8 = connection;
    return obj->Init();
  } catch (...) {
    return false;
  }
}

bool V8_CALL OpSetMemManager(void* intf, TV8MemoryManager* mm) noexcept {
  try {
    TV8UserObject* obj = ObjectOf(intf);
    obj->V8MM = mm;
    return obj->SetMemManager();
  } catch (...) {
    return false;
  }
}

int32_t V8_CALL OpGetInfo(void* intf) noexcept {
  try {
    return ObjectOf(intf)->GetInfo();
  } catch (...) {
    return 0;
  }
}

void V8_CALL OpDone(void* intf) noexcept {
  try {
    ObjectOf(intf)->Done();
  } catch (...) {
  }
}

// --- ILanguageExtenderBase -------------------------------------------------------------

bool V8_CALL OpRegisterExtensionAs(void* intf, char16_t** out) noexcept {
  try {
    const TClassReg* cls = ClassOf(intf);
    if (!out || !cls) return false;
    *out = V8AllocWString(ObjectOf(intf)->V8MM, cls->RegisterExtensionAs);
    return true;
  } catch (...) {
    return false;
  }
}

int32_t V8_CALL OpGetNProps(void* intf) noexcept {
  const TClassReg* cls = ClassOf(intf);
  return cls ? cls->PropCount : 0;
}

template <class List, class Loc, class Eng>
int32_t FindByName(const List& list, int32_t count, const char16_t* name, Loc loc, Eng eng) {
  const std::u16string_view wanted = Text(name);
  for (int32_t i = 0; i < count; ++i) {
    const auto& entry = *list[static_cast<size_t>(i)];
    if (SameName(entry.*loc, wanted) || SameName(entry.*eng, wanted)) return i;
  }
  return -1;
}

int32_t V8_CALL OpFindProp(void* intf, const char16_t* name) noexcept {
  try {
    const TClassReg* cls = ClassOf(intf);
    if (!cls) return -1;
    return FindByName(cls->PropList, cls->PropCount, name, &TPropReg::PropNameLoc,
                      &TPropReg::PropName);
  } catch (...) {
    return -1;
  }
}

char16_t* V8_CALL OpGetPropName(void* intf, int32_t num, int32_t alias) noexcept {
  try {
    const TPropReg* prop = PropOf(intf, num);
    if (!prop) return nullptr;
    return V8AllocWString(ObjectOf(intf)->V8MM, alias == 0 ? prop->PropName : prop->PropNameLoc);
  } catch (...) {
    return nullptr;
  }
}

bool V8_CALL OpGetPropVal(void* intf, int32_t num, V8Variant* value) noexcept {
  const TPropReg* prop = PropOf(intf, num);
  if (!prop || !prop->PropGetSet) return false;
  TV8UserObject* obj = ObjectOf(intf);
  return Guarded(obj, [&] { return prop->PropGetSet(obj, value, true, obj->V8); });
}

bool V8_CALL OpSetPropVal(void* intf, int32_t num, V8Variant* value) noexcept {
  const TPropReg* prop = PropOf(intf, num);
  if (!prop || !prop->PropGetSet) return false;
  TV8UserObject* obj = ObjectOf(intf);
  return Guarded(obj, [&] { return prop->PropGetSet(obj, value, false, obj->V8); });
}

bool V8_CALL OpIsPropReadable(void* intf, int32_t num) noexcept {
  const TPropReg* prop = PropOf(intf, num);
  return prop && prop->IsReadable;
}

bool V8_CALL OpIsPropWritable(void* intf, int32_t num) noexcept {
  const TPropReg* prop = PropOf(intf, num);
  return prop && prop->IsWritable;
}

int32_t V8_CALL OpGetNMethods(void* intf) noexcept {
  const TClassReg* cls = ClassOf(intf);
  return cls ? cls->MethCount : 0;
}

int32_t V8_CALL OpFindMethod(void* intf, const char16_t* name) noexcept {
  try {
    const TClassReg* cls = ClassOf(intf);
    if (!cls) return -1;
    return FindByName(cls->MethList, cls->MethCount, name, &TMethReg::MethNameLoc,
                      &TMethReg::MethName);
  } catch (...) {
    return -1;
  }
}

char16_t* V8_CALL OpGetMethodName(void* intf, int32_t num, int32_t alias) noexcept {
  try {
    const TMethReg* meth = MethodOf(intf, num);
    if (!meth) return nullptr;
    return V8AllocWString(ObjectOf(intf)->V8MM, alias == 0 ? meth->MethName : meth->MethNameLoc);
  } catch (...) {
    return nullptr;
  }
}

int32_t V8_CALL OpGetNParams(void* intf, int32_t num) noexcept {
  const TMethReg* meth = MethodOf(intf, num);
  return meth ? meth->ParamCount : 0;
}

bool V8_CALL OpGetParamDefValue(void* intf, int32_t num, int32_t param, V8Variant* value) noexcept {
  const TMethReg* meth = MethodOf(intf, num);
  if (!meth || !value) return false;
  // The first default registered for the parameter wins.
  for (const TDefParamValue& entry : meth->DefParams->Values) {
    if (entry.Num == param) {
      std::memcpy(static_cast<void*>(value), &entry.Value, sizeof(V8Variant));
      return true;
    }
  }
  return false;
}

bool V8_CALL OpHasRetVal(void* intf, int32_t num) noexcept {
  const TMethReg* meth = MethodOf(intf, num);
  return meth && meth->IsFunction;
}

// A routine is only called with the argument list of its own kind: a function asked for as
// a procedure (or the other way round) is refused.
bool V8_CALL OpCallAsProc(void* intf, int32_t num, V8Variant* params, int32_t count) noexcept {
  const TMethReg* meth = MethodOf(intf, num);
  if (!meth || meth->IsFunction || !meth->Execute) return false;
  TV8UserObject* obj = ObjectOf(intf);
  auto routine = reinterpret_cast<TV8CallAsProc>(meth->Execute);
  return Guarded(obj, [&] { return routine(obj, params, count, obj->V8); });
}

bool V8_CALL OpCallAsFunc(void* intf, int32_t num, V8Variant* ret, V8Variant* params,
                          int32_t count) noexcept {
  const TMethReg* meth = MethodOf(intf, num);
  if (!meth || !meth->IsFunction || !meth->Execute) return false;
  TV8UserObject* obj = ObjectOf(intf);
  auto routine = reinterpret_cast<TV8CallAsFunc>(meth->Execute);
  return Guarded(obj, [&] { return routine(obj, ret, params, count, obj->V8); });
}

// --- LocaleBase ------------------------------------------------------------------------

void V8_CALL OpSetLocale(void* intf, const char16_t* name) noexcept {
  try {
    TV8UserObject* obj = ObjectOf(intf);
    obj->locale = Text(name);
    obj->SetLocale();
  } catch (...) {
  }
}

template <size_t N, size_t M>
void Fill(V8TableEntry (&table)[N], const V8TableEntry (&ops)[M]) {
  static_assert(N == M + V8_DTOR_SLOTS);
  for (size_t i = 0; i < V8_DTOR_SLOTS; ++i) table[i] = Entry(&NoDestructor);
  for (size_t i = 0; i < M; ++i) table[V8_DTOR_SLOTS + i] = ops[i];
}

}  // namespace

namespace dorvex {

void FillOperationTables() {
  // In the order of the host's interfaces.
  const V8TableEntry initDone[] = {Entry(&OpInit), Entry(&OpSetMemManager), Entry(&OpGetInfo),
                                   Entry(&OpDone)};
  const V8TableEntry languageExtender[] = {
      Entry(&OpRegisterExtensionAs), Entry(&OpGetNProps),      Entry(&OpFindProp),
      Entry(&OpGetPropName),         Entry(&OpGetPropVal),     Entry(&OpSetPropVal),
      Entry(&OpIsPropReadable),      Entry(&OpIsPropWritable), Entry(&OpGetNMethods),
      Entry(&OpFindMethod),          Entry(&OpGetMethodName),  Entry(&OpGetNParams),
      Entry(&OpGetParamDefValue),    Entry(&OpHasRetVal),      Entry(&OpCallAsProc),
      Entry(&OpCallAsFunc)};
  const V8TableEntry locale[] = {Entry(&OpSetLocale)};
  static_assert(std::size(initDone) == kInitDoneOps);
  static_assert(std::size(languageExtender) == kLanguageExtenderOps);
  static_assert(std::size(locale) == kLocaleOps);
  Fill(InitDoneTable, initDone);
  Fill(LanguageExtenderTable, languageExtender);
  Fill(LocaleTable, locale);
}

}  // namespace dorvex
