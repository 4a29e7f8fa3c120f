// The host's operations on a component object, as functions over its user object. The
// Windows tables and the Linux interface classes both pass their calls on to these, so the
// behaviour is written once. None throws: the four that run registered routines report a failure
// to the host; the others return their failure value.
#pragma once
#include "addin/v8napi.h"

namespace dorvex::ops {

// IInitDoneBase
bool Init(UserObject* obj, HostConnection* connection) noexcept;
bool SetMemManager(UserObject* obj, HostMemoryManager* mm) noexcept;
long GetInfo(UserObject* obj) noexcept;
void Done(UserObject* obj) noexcept;

// ILanguageExtenderBase
bool RegisterExtensionAs(UserObject* obj, char16_t** out) noexcept;
long GetNProps(UserObject* obj) noexcept;
long FindProp(UserObject* obj, const char16_t* name) noexcept;
char16_t* GetPropName(UserObject* obj, long num, long alias) noexcept;
bool GetPropVal(UserObject* obj, long num, V8Variant* value) noexcept;
bool SetPropVal(UserObject* obj, long num, V8Variant* value) noexcept;
bool IsPropReadable(UserObject* obj, long num) noexcept;
bool IsPropWritable(UserObject* obj, long num) noexcept;
long GetNMethods(UserObject* obj) noexcept;
long FindMethod(UserObject* obj, const char16_t* name) noexcept;
char16_t* GetMethodName(UserObject* obj, long num, long alias) noexcept;
long GetNParams(UserObject* obj, long num) noexcept;
bool GetParamDefValue(UserObject* obj, long num, long param, V8Variant* value) noexcept;
bool HasRetVal(UserObject* obj, long num) noexcept;
bool CallAsProc(UserObject* obj, long num, V8Variant* params, long count) noexcept;
bool CallAsFunc(UserObject* obj, long num, V8Variant* ret, V8Variant* params, long count) noexcept;

// LocaleBase, and the interface language (Linux hosts only)
void SetLocale(UserObject* obj, const char16_t* name) noexcept;
void SetUserInterfaceLanguageCode(UserObject* obj, const char16_t* code) noexcept;

}  // namespace dorvex::ops
