// The test add-in's classes: a small component whose every method and property has a
// behaviour the ABI test can see from the host's side, and an empty second class.
#include <stdexcept>

#include "addin/v8napi.h"

namespace {

class TestObject : public UserObject {
 public:
  // Bump and the Counter property share this value, so a host can call one and check the result
  // through the other.
  int32_t counter = 0;
};

class SecondObject : public UserObject {};

// The cast is unchecked: it holds only for handlers registered on TestExtension, whose objects are
// created as TestObject.
TestObject* Test(UserObject* Self) { return static_cast<TestObject*>(Self); }

bool Echo(UserObject* Self, V8Variant* RetValue, V8Variant* Params, int32_t ParamCount,
          HostConnection*&) {
  const std::u16string text = Params && ParamCount > 0 ? V8GetWString(&Params[0]) : u"";
  Self->V8SetWString(RetValue, text);
  return true;
}

bool Bump(UserObject* Self, V8Variant*, int32_t, HostConnection*&) {
  ++Test(Self)->counter;
  return true;
}

bool Fail(UserObject*, V8Variant*, V8Variant*, int32_t, HostConnection*&) {
  throw std::runtime_error("Test failure: сбой");
}

// Returns the argument count it was handed, not the values, so a call that arrives with three
// parameters yields 3.
bool WithDefaults(UserObject* Self, V8Variant* RetValue, V8Variant*, int32_t ParamCount,
                  HostConnection*&) {
  Self->V8SetInt(RetValue, ParamCount);
  return true;
}

bool Alias(UserObject*, V8Variant*, int32_t, HostConnection*&) { return false; }

bool Counter(UserObject* Self, V8Variant* propValue, bool Get, HostConnection*&) {
  TestObject* obj = Test(Self);
  if (Get) {
    obj->V8SetInt(propValue, obj->counter);
  } else {
    // The mask drops any bits outside the type code before the comparison. Only VTYPE_I4 passes; a
    // null pointer or another numeric type throws, and the counter keeps its old value.
    if (!propValue || (propValue->vt & VTYPE_TYPEMASK) != VTYPE_I4) {
      throw std::invalid_argument("Counter takes a number");
    }
    obj->counter = propValue->lVal;
  }
  return true;
}

void RegisterTestClasses() {
  ClassRecord* test =
      ClassRegList->RegisterClass(&NewUserObject<TestObject>, u"TestExtension", u"TTestClass");
  test->AddFunc(u"Echo", u"Эхо", &Echo, 1);
  test->AddProc(u"Bump", u"Прибавить", &Bump, 0);
  test->AddFunc(u"Fail", u"Сбой", &Fail, 0);
  MethodRecord* defaults = test->AddFunc(u"WithDefaults", u"СУмолчаниями", &WithDefaults, 3);
  // Defaults go to positions 2 and 3 of the three parameters; the first gets none.
  defaults->DefParams->AddInt(7, 2);
  defaults->DefParams->AddWString(u"dflt", 3);
  // The second name repeats Echo's first name, so "Echo" belongs to two methods of this class.
  test->AddProc(u"Alias", u"Echo", &Alias, 0);
  test->AddProp(u"Counter", u"Счётчик", true, true, &Counter);
  test->AddProp(u"Fixed", u"Постоянное", true, false, nullptr);

  ClassRegList->RegisterClass(&NewUserObject<SecondObject>, u"SecondExtension", u"TSecondClass");
}

void LibraryStart() {
  StartHostInterface();
  RegisterTestClasses();
}

void LibraryStop() { StopHostInterface(); }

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
    // No exception may leave DllMain. A failed attach returns FALSE, which makes Windows refuse
    // the load.
    return reason == DLL_PROCESS_ATTACH ? FALSE : TRUE;
  }
  return TRUE;
}
#else
// Runs while the shared object is being loaded. A constructor has no result to return, so an
// exception ends here and the load itself still succeeds.
__attribute__((constructor)) static void TestAddinLoad() {
  try {
    LibraryStart();
  } catch (...) {
  }
}
__attribute__((destructor)) static void TestAddinUnload() { LibraryStop(); }
#endif
