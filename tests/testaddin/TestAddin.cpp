// The test add-in's classes: a small component whose every method has a behaviour the ABI test
// can see from the host's side, and an empty second class.
#include <array>
#include <cstring>
#include <stdexcept>

#include "addin/component.h"

namespace {

using dorvex::addin::Component;
using dorvex::addin::Params;
using dorvex::addin::Variant;

// A number the component hands back: the base has no setter for one, so it is written here.
void SetNumber(Variant* result, int32_t value) {
  // Zeroes the whole variant first, so no bytes of an earlier value remain beside the number. An
  // old value is overwritten here, not released.
  std::memset(static_cast<void*>(result), 0, sizeof(Variant));
  result->vt = dorvex::addin::kTypeI4;
  result->lVal = value;
}

class TestComponent : public Component<TestComponent> {
 public:
  bool Echo(Variant* result, Params params) {
    SetString(result, params.Text(0));
    return true;
  }
  bool Bump(Variant*, Params) {
    ++counter_;
    return true;
  }
  bool Fail(Variant*, Params) { throw std::runtime_error("Test failure: сбой"); }
  bool ParamCount(Variant* result, Params params) {
    // Reads the count from params, not from the 3 declared in kMethods.
    SetNumber(result, static_cast<int32_t>(params.count()));
    return true;
  }
  bool Alias(Variant*, Params) { return false; }
  bool Counter(Variant* result, Params) {
    SetNumber(result, counter_);
    return true;
  }
  bool SetCounter(Variant*, Params params) {
    const Variant* value = params.count() > 0 ? params.data() : nullptr;
    // With no parameters value is null, and the first test stops before it is dereferenced. The
    // throw comes before the assignment, so a wrong type leaves counter_ as it was.
    if (!value || (value->vt & dorvex::addin::kTypeMask) != dorvex::addin::kTypeI4) {
      throw std::invalid_argument("Counter takes a number");
    }
    counter_ = value->lVal;
    return true;
  }

  // Ids run from 0 in row order. The second name of Alias repeats the first name of Echo, so
  // "Echo" stands in two rows.
  static constexpr Method kMethods[] = {
      {0, u"Echo", u"Эхо", 1, kFunction, &TestComponent::Echo},
      {1, u"Bump", u"Прибавить", 0, kProcedure, &TestComponent::Bump},
      {2, u"Fail", u"Сбой", 0, kFunction, &TestComponent::Fail},
      {3, u"ParamCount", u"ЧислоПараметров", 3, kFunction, &TestComponent::ParamCount},
      {4, u"Alias", u"Echo", 0, kProcedure, &TestComponent::Alias},
      {5, u"Counter", u"Счётчик", 0, kFunction, &TestComponent::Counter},
      {6, u"SetCounter", u"УстановитьСчётчик", 1, kProcedure, &TestComponent::SetCounter},
  };

 private:
  // Kept per object: SetCounter with 5, then Bump, makes Counter return 6.
  int32_t counter_ = 0;
};

class SecondComponent : public Component<SecondComponent> {
 public:
  // A plain C++ array cannot have zero elements, hence std::array for the empty table.
  static constexpr std::array<Method, 0> kMethods{};
};

void LibraryStart() {
  dorvex::addin::StartHostInterface();
  dorvex::addin::RegisterClass<TestComponent>(u"TTestClass", u"TestExtension");
  dorvex::addin::RegisterClass<SecondComponent>(u"TSecondClass", u"SecondExtension");
}

void LibraryStop() { dorvex::addin::StopHostInterface(); }

}  // namespace

#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  try {
    if (reason == DLL_PROCESS_ATTACH) {
      LibraryStart();
    } else if (reason == DLL_PROCESS_DETACH) {
      LibraryStop();
    }
  } catch (...) {
    // FALSE on attach makes the load fail; Windows ignores the result on detach.
    return reason == DLL_PROCESS_ATTACH ? FALSE : TRUE;
  }
  return TRUE;
}
#else
// Runs when the library is loaded. It has no result to report a failure with, and an exception
// must not escape into the loader, so it is swallowed and loading goes on.
__attribute__((constructor)) static void TestAddinLoad() {
  try {
    LibraryStart();
  } catch (...) {
  }
}
__attribute__((destructor)) static void TestAddinUnload() { LibraryStop(); }
#endif
