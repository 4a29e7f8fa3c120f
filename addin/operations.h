// The host's operations on a component, written once: the Windows tables and the Linux interface
// classes both pass their calls on to these. None throws; CallAsFunc and CallAsProc turn what a
// method throws into the host's error record.
#pragma once
#include "addin/component.h"

namespace dorvex::addin {

class Operations {
 public:
  // IInitDoneBase
  static bool Init(ComponentBase* component, HostConnection* connection) noexcept;
  static bool SetMemManager(ComponentBase* component, HostMemoryManager* memory) noexcept;
  static long GetInfo(ComponentBase* component) noexcept;
  static void Done(ComponentBase* component) noexcept;

  // ILanguageExtenderBase
  static bool RegisterExtensionAs(ComponentBase* component, char16_t** name) noexcept;
  static long GetNProps(ComponentBase* component) noexcept;
  static long FindProp(ComponentBase* component, const char16_t* name) noexcept;
  static char16_t* GetPropName(ComponentBase* component, long num, long alias) noexcept;
  static bool GetPropVal(ComponentBase* component, long num, Variant* value) noexcept;
  static bool SetPropVal(ComponentBase* component, long num, Variant* value) noexcept;
  static bool IsPropReadable(ComponentBase* component, long num) noexcept;
  static bool IsPropWritable(ComponentBase* component, long num) noexcept;
  static long GetNMethods(ComponentBase* component) noexcept;
  static long FindMethod(ComponentBase* component, const char16_t* name) noexcept;
  static char16_t* GetMethodName(ComponentBase* component, long num, long alias) noexcept;
  static long GetNParams(ComponentBase* component, long num) noexcept;
  static bool GetParamDefValue(ComponentBase* component, long num, long param,
                               Variant* value) noexcept;
  static bool HasRetVal(ComponentBase* component, long num) noexcept;
  static bool CallAsProc(ComponentBase* component, long num, Variant* params, long count) noexcept;
  static bool CallAsFunc(ComponentBase* component, long num, Variant* result, Variant* params,
                         long count) noexcept;

  // LocaleBase
  static void SetLocale(ComponentBase* component, const char16_t* locale) noexcept;

  // What GetClassObject tells a new component: its class's extension name. Throws bad_alloc.
  static void SetExtension(ComponentBase* component, std::u16string_view extension);
};

// What the host holds for `component` (throws bad_alloc), and its release; the component
// itself stays the caller's.
ComponentInterfaces* NewRecord(ComponentBase* component);
void DeleteRecord(ComponentInterfaces* held);

// Host memory, through the memory manager's table; false without a manager or when it refuses.
bool AllocMemory(HostMemoryManager* memory, void** block, unsigned long bytes);
void FreeMemory(HostMemoryManager* memory, void** block);
// A host-memory copy of `text` with its terminator; null without a manager or when it refuses.
char16_t* HostCopy(HostMemoryManager* memory, std::u16string_view text);

}  // namespace dorvex::addin
