// What the host holds for one component: our hand-laid tables over a record of words on Windows,
// an object of the host's interface classes on Linux. Either way each call goes on to the
// operation of the same name over the component.
#include <cstddef>

#include "addin/operations.h"

namespace dorvex::addin {

#if defined(_WIN32)
namespace {

// The host's three interface pointers, then a reserved word, then the component once for each:
// every interface pointer finds it four words further on.
struct Record {
  ComponentInterfaces interfaces;
  void* reserved;
  ComponentBase* objects[3];
};
static_assert(sizeof(Record) == 7 * sizeof(void*));
static_assert(offsetof(Record, interfaces) == 0);
static_assert(offsetof(Record, objects) == 4 * sizeof(void*));

ComponentBase* ObjectOf(void* self) { return static_cast<ComponentBase**>(self)[4]; }

// A destructor position: never called by the host, harmless if it is.
void DORVEX_HOST_CALL NoDestructor(void*) noexcept {}

using Ops = Operations;

bool DORVEX_HOST_CALL Init(void* i, HostConnection* c) noexcept {
  return Ops::Init(ObjectOf(i), c);
}
bool DORVEX_HOST_CALL SetMemManager(void* i, HostMemoryManager* m) noexcept {
  return Ops::SetMemManager(ObjectOf(i), m);
}
long DORVEX_HOST_CALL GetInfo(void* i) noexcept { return Ops::GetInfo(ObjectOf(i)); }
void DORVEX_HOST_CALL Done(void* i) noexcept { Ops::Done(ObjectOf(i)); }

bool DORVEX_HOST_CALL RegisterExtensionAs(void* i, char16_t** n) noexcept {
  return Ops::RegisterExtensionAs(ObjectOf(i), n);
}
long DORVEX_HOST_CALL GetNProps(void* i) noexcept { return Ops::GetNProps(ObjectOf(i)); }
long DORVEX_HOST_CALL FindProp(void* i, const char16_t* n) noexcept {
  return Ops::FindProp(ObjectOf(i), n);
}
char16_t* DORVEX_HOST_CALL GetPropName(void* i, long num, long alias) noexcept {
  return Ops::GetPropName(ObjectOf(i), num, alias);
}
bool DORVEX_HOST_CALL GetPropVal(void* i, long num, Variant* v) noexcept {
  return Ops::GetPropVal(ObjectOf(i), num, v);
}
bool DORVEX_HOST_CALL SetPropVal(void* i, long num, Variant* v) noexcept {
  return Ops::SetPropVal(ObjectOf(i), num, v);
}
bool DORVEX_HOST_CALL IsPropReadable(void* i, long num) noexcept {
  return Ops::IsPropReadable(ObjectOf(i), num);
}
bool DORVEX_HOST_CALL IsPropWritable(void* i, long num) noexcept {
  return Ops::IsPropWritable(ObjectOf(i), num);
}
long DORVEX_HOST_CALL GetNMethods(void* i) noexcept { return Ops::GetNMethods(ObjectOf(i)); }
long DORVEX_HOST_CALL FindMethod(void* i, const char16_t* n) noexcept {
  return Ops::FindMethod(ObjectOf(i), n);
}
char16_t* DORVEX_HOST_CALL GetMethodName(void* i, long num, long alias) noexcept {
  return Ops::GetMethodName(ObjectOf(i), num, alias);
}
long DORVEX_HOST_CALL GetNParams(void* i, long num) noexcept {
  return Ops::GetNParams(ObjectOf(i), num);
}
bool DORVEX_HOST_CALL GetParamDefValue(void* i, long num, long param, Variant* v) noexcept {
  return Ops::GetParamDefValue(ObjectOf(i), num, param, v);
}
bool DORVEX_HOST_CALL HasRetVal(void* i, long num) noexcept {
  return Ops::HasRetVal(ObjectOf(i), num);
}
bool DORVEX_HOST_CALL CallAsProc(void* i, long num, Variant* params, long count) noexcept {
  return Ops::CallAsProc(ObjectOf(i), num, params, count);
}
bool DORVEX_HOST_CALL CallAsFunc(void* i, long num, Variant* result, Variant* params,
                                 long count) noexcept {
  return Ops::CallAsFunc(ObjectOf(i), num, result, params, count);
}

void DORVEX_HOST_CALL SetLocale(void* i, const char16_t* locale) noexcept {
  Ops::SetLocale(ObjectOf(i), locale);
}

constinit const InitDoneTable kInitDone = {&NoDestructor, &Init, &SetMemManager, &GetInfo, &Done};
constinit const LanguageExtenderTable kLanguageExtender = {
    &NoDestructor, &RegisterExtensionAs, &GetNProps,      &FindProp,         &GetPropName,
    &GetPropVal,   &SetPropVal,          &IsPropReadable, &IsPropWritable,   &GetNMethods,
    &FindMethod,   &GetMethodName,       &GetNParams,     &GetParamDefValue, &HasRetVal,
    &CallAsProc,   &CallAsFunc};
constinit const LocaleTable kLocale = {&NoDestructor, &SetLocale};

}  // namespace

ComponentInterfaces* NewRecord(ComponentBase* component) {
  auto* record = new Record{
      {&kInitDone, &kLanguageExtender, &kLocale}, nullptr, {component, component, component}};
  return &record->interfaces;
}

void DeleteRecord(ComponentInterfaces* held) { delete reinterpret_cast<Record*>(held); }

ComponentBase* ComponentOf(ComponentInterfaces* held) {
  return held ? reinterpret_cast<Record*>(held)->objects[0] : nullptr;
}

#else  // Linux: the interface classes
namespace {

// The four interfaces at +0, +8, +16 and +24, then the component.
class Record final : public IComponentBase, public UserLanguageBase {
 public:
  explicit Record(ComponentBase* component) : component_(component) {}
  ComponentBase* component() const { return component_; }

  bool Init(void* c) override { return Ops::Init(component_, static_cast<HostConnection*>(c)); }
  bool setMemManager(void* m) override {
    return Ops::SetMemManager(component_, static_cast<HostMemoryManager*>(m));
  }
  long GetInfo() override { return Ops::GetInfo(component_); }
  void Done() override { Ops::Done(component_); }

  bool RegisterExtensionAs(char16_t** n) override {
    return Ops::RegisterExtensionAs(component_, n);
  }
  long GetNProps() override { return Ops::GetNProps(component_); }
  long FindProp(const char16_t* n) override { return Ops::FindProp(component_, n); }
  const char16_t* GetPropName(long num, long alias) override {
    return Ops::GetPropName(component_, num, alias);
  }
  bool GetPropVal(long num, Variant* v) override { return Ops::GetPropVal(component_, num, v); }
  bool SetPropVal(long num, Variant* v) override { return Ops::SetPropVal(component_, num, v); }
  bool IsPropReadable(long num) override { return Ops::IsPropReadable(component_, num); }
  bool IsPropWritable(long num) override { return Ops::IsPropWritable(component_, num); }
  long GetNMethods() override { return Ops::GetNMethods(component_); }
  long FindMethod(const char16_t* n) override { return Ops::FindMethod(component_, n); }
  const char16_t* GetMethodName(long num, long alias) override {
    return Ops::GetMethodName(component_, num, alias);
  }
  long GetNParams(long num) override { return Ops::GetNParams(component_, num); }
  bool GetParamDefValue(long num, long param, Variant* v) override {
    return Ops::GetParamDefValue(component_, num, param, v);
  }
  bool HasRetVal(long num) override { return Ops::HasRetVal(component_, num); }
  bool CallAsProc(long num, Variant* params, long count) override {
    return Ops::CallAsProc(component_, num, params, count);
  }
  bool CallAsFunc(long num, Variant* result, Variant* params, long count) override {
    return Ops::CallAsFunc(component_, num, result, params, count);
  }

  void SetLocale(const char16_t* locale) override { Ops::SetLocale(component_, locale); }

  // The component's texts do not depend on the interface language.
  void SetUserInterfaceLanguageCode(const char16_t*) override {}

 private:
  using Ops = Operations;
  ComponentBase* component_;
};
static_assert(sizeof(Record) == 5 * sizeof(void*), "four table pointers and the component");

}  // namespace

ComponentInterfaces* NewRecord(ComponentBase* component) { return new Record(component); }

void DeleteRecord(ComponentInterfaces* held) { delete static_cast<Record*>(held); }

ComponentBase* ComponentOf(ComponentInterfaces* held) {
  return held ? static_cast<Record*>(held)->component() : nullptr;
}

#endif

}  // namespace dorvex::addin
