// The class registry, start-up and shutdown, and the library's exports. They share this object
// file on purpose: the main unit's call of StartHostInterface pulls the exports out of the
// static library with it.
#include <vector>

#include "addin/operations.h"

namespace dorvex::addin {
namespace {

struct RegisteredClass {
  std::u16string name;
  std::u16string extension;
  ComponentFactory make;
};

struct Registry {
  std::vector<RegisteredClass> classes;
  std::u16string names;  // the class names joined by "|", as GetClassNames answers
};

// Constant-initialised and never destroyed, so that it is alive whenever start-up and shutdown
// run, whatever order the run time gives them against ordinary globals (ELF destructors at
// process exit may run after those).
union RegistryStorage {
  Registry registry;
  constexpr RegistryStorage() : registry() {}
  ~RegistryStorage() {}
};
constinit RegistryStorage storage;
constinit Registry& registry = storage.registry;

const RegisteredClass* FindClass(const char16_t* name) {
  // Exact and whole: the same length and the same code units.
  const std::u16string_view asked = name ? std::u16string_view(name) : u"";
  for (const RegisteredClass& c : registry.classes) {
    if (c.name == asked) return &c;
  }
  return nullptr;
}

}  // namespace

void RegisterClass(std::u16string_view name, std::u16string_view extension, ComponentFactory make) {
  registry.classes.push_back({std::u16string(name), std::u16string(extension), make});
  if (!registry.names.empty()) registry.names += u'|';
  registry.names += name;
}

void StartHostInterface() {
  registry.classes.clear();
  registry.names.clear();
}

void StopHostInterface() {
  registry.classes.clear();
  registry.classes.shrink_to_fit();
  registry.names.clear();
  registry.names.shrink_to_fit();
}

}  // namespace dorvex::addin

using dorvex::addin::ComponentBase;
using dorvex::addin::ComponentInterfaces;

extern "C" const char16_t* GetClassNames() { return dorvex::addin::registry.names.c_str(); }

extern "C" long GetClassObject(const char16_t* name, ComponentInterfaces** out) {
  namespace addin = dorvex::addin;
  try {
    if (!out) return 0;
    const addin::RegisteredClass* registered = addin::FindClass(name);
    if (!registered || !registered->make) return 0;
    ComponentBase* component = nullptr;
    try {
      component = registered->make();
    } catch (...) {
      return 0;  // a failing constructor is not the host's business
    }
    if (!component) return 0;
    try {
      addin::Operations::SetExtension(component, registered->extension);
      *out = addin::NewRecord(component);
    } catch (...) {
      delete component;
      return 0;
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

extern "C" long DestroyObject(ComponentInterfaces** held) {
  if (!held || !*held) return 0;
  ComponentInterfaces* record = *held;
  delete dorvex::addin::ComponentOf(record);
  dorvex::addin::DeleteRecord(record);
#if !defined(_WIN32)
  *held = nullptr;  // the Linux host expects its pointer cleared
#endif
  return 0;
}

#if !defined(_WIN32)
// The add-in needs nothing of the platform beyond the first capability level.
extern "C" int SetPlatformCapabilities(int capabilities) { return capabilities < 1 ? 0 : 1; }

// Nothing here depends on sharing the host's process.
extern "C" int GetAttachType() { return 3; }
#endif
