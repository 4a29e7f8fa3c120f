// Start-up and shutdown of the host interface, and the library's three exports. They share
// this object file on purpose: the main unit's call of V8NapiStartup pulls the exports out of
// the static library with it.
#include "addin/v8napi.h"

#include <new>

namespace dorvex {
void FillOperationTables();
}

namespace {

// Constant-initialised and never destroyed, so that it is alive whenever start-up and
// shutdown run, whatever order the run time gives them against ordinary globals.
union NamesStorage {
  std::u16string text;
  constexpr NamesStorage() : text() {}
  ~NamesStorage() {}
};
constinit NamesStorage namesStorage;

bool SameClassName(const std::u16string& registered, const char16_t* asked) {
  // Exact and whole: the same length and the same code units.
  return registered == std::u16string_view(asked ? asked : u"");
}

}  // namespace

constinit std::u16string& ClassNamesText = namesStorage.text;

void V8NapiStartup() {
  dorvex::FillOperationTables();
  delete ClassRegList;
  ClassRegList = nullptr;
  ClassNamesText.clear();
  ClassRegList = new TClassRegList;
}

void V8NapiShutdown() {
  TClassRegList* list = ClassRegList;
  ClassRegList = nullptr;
  delete list;
  ClassNamesText.clear();
  ClassNamesText.shrink_to_fit();
}

extern "C" const char16_t* GetClassNames() { return ClassNamesText.c_str(); }

extern "C" int32_t GetClassObject(const char16_t* name, TV8Component** out) {
  try {
    if (!out || !ClassRegList) return 0;
    TClassReg* cls = nullptr;
    for (const auto& reg : ClassRegList->ClassList) {
      if (SameClassName(reg->NatApiClassName, name)) {
        cls = reg.get();
        break;
      }
    }
    if (!cls || !cls->UserClass) return 0;
    TV8UserObject* obj = nullptr;
    try {
      obj = cls->UserClass();
    } catch (...) {
      return 0;  // a failing constructor is not the host's business
    }
    if (!obj) return 0;
    TV8Component* record = nullptr;
    try {
      record = new TV8Component{};
    } catch (...) {
      try {
        delete obj;
      } catch (...) {
      }
      return 0;
    }
    record->InitDoneIntf = InitDoneTable;
    record->LanguageExtenderIntf = LanguageExtenderTable;
    record->LocaleIntf = LocaleTable;
    record->Reserved = nullptr;
    record->InitDoneObject = obj;
    record->LanguageExtenderObject = obj;
    record->LocaleObject = obj;
    obj->ClassReg = cls;
    *out = record;
    return 1;
  } catch (...) {
    return 0;
  }
}

extern "C" int32_t DestroyObject(TV8Component** p) {
  if (!p || !*p) return 0;
  TV8Component* record = *p;
  try {
    delete record->InitDoneObject;
  } catch (...) {
    // The record goes all the same; the failure stays here.
  }
  delete record;
  return 0;
}
