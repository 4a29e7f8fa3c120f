// Start-up and shutdown of the host interface, and the library's three exports. They share
// this object file on purpose: the main unit's call of StartHostInterface pulls the exports out of
// the static library with it.
#include "addin/v8napi.h"

#include <new>

#include "addin/component_record.h"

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

void StartHostInterface() {
  dorvex::FillOperationTables();
  delete ClassRegList;
  ClassRegList = nullptr;
  ClassNamesText.clear();
  ClassRegList = new ClassRegistry;
}

void StopHostInterface() {
  ClassRegistry* list = ClassRegList;
  ClassRegList = nullptr;
  delete list;
  ClassNamesText.clear();
  ClassNamesText.shrink_to_fit();
}

extern "C" const char16_t* GetClassNames() { return ClassNamesText.c_str(); }

extern "C" long GetClassObject(const char16_t* name, HostComponent** out) {
  try {
    if (!out || !ClassRegList) return 0;
    ClassRecord* cls = nullptr;
    for (const auto& reg : ClassRegList->ClassList) {
      if (SameClassName(reg->NatApiClassName, name)) {
        cls = reg.get();
        break;
      }
    }
    if (!cls || !cls->UserClass) return 0;
    UserObject* obj = nullptr;
    try {
      obj = cls->UserClass();
    } catch (...) {
      return 0;  // a failing constructor is not the host's business
    }
    if (!obj) return 0;
    HostComponent* record = nullptr;
    try {
      record = dorvex::NewComponentRecord(obj);
    } catch (...) {
      try {
        delete obj;
      } catch (...) {
      }
      return 0;
    }
    obj->classRecord = cls;
    *out = record;
    return 1;
  } catch (...) {
    return 0;
  }
}

extern "C" long DestroyObject(HostComponent** p) {
  if (!p || !*p) return 0;
  HostComponent* record = *p;
  try {
    delete UserObjectOf(record);
  } catch (...) {
    // The record goes all the same; the failure stays here.
  }
  dorvex::DeleteComponentRecord(record);
#if !defined(_WIN32)
  *p = nullptr;  // the Linux host expects its pointer cleared
#endif
  return 0;
}

#if !defined(_WIN32)
// The add-in needs nothing of the platform beyond the first capability level.
extern "C" int SetPlatformCapabilities(int capabilities) { return capabilities < 1 ? 0 : 1; }

// Nothing here depends on sharing the host's process.
extern "C" int GetAttachType() { return 3; }
#endif
