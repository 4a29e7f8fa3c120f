// The component's operations on Linux, called as the host calls them: through the component's
// own virtual functions, each on the base that declares it.
#include "tools/hostkit/hostkit.h"

namespace dorvex::hostkit {

namespace {

// Selectors for Interface rather than table positions. The first three name bases that
// IComponentBase always has; kUserLanguage names one that a component may lack.
enum { kInitDone = 0, kLanguageExtender = 1, kLocale = 2, kUserLanguage = 3 };

ILanguageExtenderBase* Extender(Record* r) { return r; }

}  // namespace

// Each cast yields the address of that base's own subobject, so the results differ for one record
// and must not be swapped between selectors.
void* Interface(Record* r, int which) {
  switch (which) {
    case kInitDone:
      return static_cast<IInitDoneBase*>(r);
    case kLanguageExtender:
      return static_cast<ILanguageExtenderBase*>(r);
    case kLocale:
      return static_cast<LocaleBase*>(r);
    case kUserLanguage:
      // IComponentBase does not include this base, so it has to be searched for at run time; the
      // result is null when the component does not derive from it.
      return dynamic_cast<UserLanguageBase*>(r);
    default:
      return nullptr;
  }
}

// A polymorphic base starts with its table pointer, hence the double indirection. The index counts
// destructor entries too and must lie within that base's table. An unknown selector or an absent
// language base gives null.
void* TableEntry(const Record* r, int which, int index) {
  auto* base = static_cast<void* const* const*>(Interface(const_cast<Record*>(r), which));
  return base == nullptr ? nullptr : (*base)[index];
}

// Operations count from 1 in declaration order. With two destructor entries, k = 3 on kInitDone
// gives index 4, which is GetInfo.
void* Operation(const Record* r, int which, int k) {
  return TableEntry(r, which, k - 1 + HOSTKIT_DTOR_SLOTS);
}

// Init takes a void*, which drops the type, so the pointer is converted to the interface base
// first; the component can then cast it back to that same base.
uint8_t Init(Record* r, Connection* conn) { return r->Init(static_cast<IAddInDefBase*>(conn)); }
uint8_t SetMemManager(Record* r, MemoryManager* mm) {
  return r->setMemManager(static_cast<IMemoryManager*>(mm));
}
HostLong GetInfo(Record* r) { return r->GetInfo(); }
void Done(Record* r) { r->Done(); }

uint8_t RegisterExtensionAs(Record* r, char16_t** out) {
  return Extender(r)->RegisterExtensionAs(out);
}
HostLong GetNProps(Record* r) { return Extender(r)->GetNProps(); }
HostLong FindProp(Record* r, const char16_t* name) { return Extender(r)->FindProp(name); }
const char16_t* GetPropName(Record* r, HostLong num, HostLong alias) {
  return Extender(r)->GetPropName(num, alias);
}
uint8_t GetPropVal(Record* r, HostLong num, Variant* value) {
  return Extender(r)->GetPropVal(num, value);
}
uint8_t SetPropVal(Record* r, HostLong num, Variant* value) {
  return Extender(r)->SetPropVal(num, value);
}
uint8_t IsPropReadable(Record* r, HostLong num) { return Extender(r)->IsPropReadable(num); }
uint8_t IsPropWritable(Record* r, HostLong num) { return Extender(r)->IsPropWritable(num); }
HostLong GetNMethods(Record* r) { return Extender(r)->GetNMethods(); }
HostLong FindMethod(Record* r, const char16_t* name) { return Extender(r)->FindMethod(name); }
const char16_t* GetMethodName(Record* r, HostLong num, HostLong alias) {
  return Extender(r)->GetMethodName(num, alias);
}
HostLong GetNParams(Record* r, HostLong num) { return Extender(r)->GetNParams(num); }
uint8_t GetParamDefValue(Record* r, HostLong num, HostLong param, Variant* value) {
  return Extender(r)->GetParamDefValue(num, param, value);
}
uint8_t HasRetVal(Record* r, HostLong num) { return Extender(r)->HasRetVal(num); }
uint8_t CallAsProc(Record* r, HostLong num, Variant* params, HostLong count) {
  return Extender(r)->CallAsProc(num, params, count);
}
uint8_t CallAsFunc(Record* r, HostLong num, Variant* ret, Variant* params, HostLong count) {
  return Extender(r)->CallAsFunc(num, ret, params, count);
}

void SetLocale(Record* r, const char16_t* locale) {
  static_cast<LocaleBase*>(r)->SetLocale(locale);
}

bool SetUserInterfaceLanguageCode(Record* r, const char16_t* code) {
  auto* base = static_cast<UserLanguageBase*>(Interface(r, kUserLanguage));
  // False means the component lacks the base and nothing was called.
  if (base == nullptr) return false;
  base->SetUserInterfaceLanguageCode(code);
  return true;
}

std::u16string TakeName(MemoryManager* mm, const char16_t* name) {
  // The text is copied before the block is released, as the name dangles afterwards. MemoryRelease
  // leaves pointers the manager does not own alone and does not add to its count of frees.
  std::u16string s = Text(name);
  if (name != nullptr) MemoryRelease(mm, const_cast<char16_t*>(name));
  return s;
}

}  // namespace dorvex::hostkit
