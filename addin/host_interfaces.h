// The host's component interfaces on Linux, as real C++ abstract classes: the host there uses the
// Itanium C++ ABI, so these declarations give the same tables as the host's own (two destructor
// entries first, then the operations in this order). The class names are the host's: it may look
// a base up by its run-time type name (the interface language base is optional for a component).
#pragma once
#if !defined(_WIN32)
#include "addin/v8napi.h"

class IInitDoneBase {
 public:
  virtual ~IInitDoneBase() {}
  virtual bool Init(void* addInDefBase) = 0;
  virtual bool setMemManager(void* memoryManager) = 0;
  virtual long GetInfo() = 0;
  virtual void Done() = 0;
};

class ILanguageExtenderBase {
 public:
  virtual ~ILanguageExtenderBase() {}
  virtual bool RegisterExtensionAs(char16_t** name) = 0;
  virtual long GetNProps() = 0;
  virtual long FindProp(const char16_t* name) = 0;
  virtual const char16_t* GetPropName(long num, long alias) = 0;
  virtual bool GetPropVal(long num, V8Variant* value) = 0;
  virtual bool SetPropVal(long num, V8Variant* value) = 0;
  virtual bool IsPropReadable(long num) = 0;
  virtual bool IsPropWritable(long num) = 0;
  virtual long GetNMethods() = 0;
  virtual long FindMethod(const char16_t* name) = 0;
  virtual const char16_t* GetMethodName(long num, long alias) = 0;
  virtual long GetNParams(long num) = 0;
  virtual bool GetParamDefValue(long num, long param, V8Variant* value) = 0;
  virtual bool HasRetVal(long num) = 0;
  virtual bool CallAsProc(long num, V8Variant* params, long count) = 0;
  virtual bool CallAsFunc(long num, V8Variant* ret, V8Variant* params, long count) = 0;
};

class LocaleBase {
 public:
  virtual ~LocaleBase() {}
  virtual void SetLocale(const char16_t* locale) = 0;
};

class UserLanguageBase {
 public:
  virtual ~UserLanguageBase() {}
  virtual void SetUserInterfaceLanguageCode(const char16_t* code) = 0;
};

// What GetClassObject hands the host: the first three interfaces at +0, +8 and +16.
class IComponentBase : public IInitDoneBase, public ILanguageExtenderBase, public LocaleBase {
 public:
  ~IComponentBase() override {}
};

// One per component object: the four interfaces at +0, +8, +16 and +24, each operation passed
// on to the user object.
class ComponentRecord final : public IComponentBase, public UserLanguageBase {
 public:
  explicit ComponentRecord(UserObject* object) : object_(object) {}
  ~ComponentRecord() override = default;
  ComponentRecord(const ComponentRecord&) = delete;
  ComponentRecord& operator=(const ComponentRecord&) = delete;

  UserObject* Object() const { return object_; }

  bool Init(void* addInDefBase) override;
  bool setMemManager(void* memoryManager) override;
  long GetInfo() override;
  void Done() override;

  bool RegisterExtensionAs(char16_t** name) override;
  long GetNProps() override;
  long FindProp(const char16_t* name) override;
  const char16_t* GetPropName(long num, long alias) override;
  bool GetPropVal(long num, V8Variant* value) override;
  bool SetPropVal(long num, V8Variant* value) override;
  bool IsPropReadable(long num) override;
  bool IsPropWritable(long num) override;
  long GetNMethods() override;
  long FindMethod(const char16_t* name) override;
  const char16_t* GetMethodName(long num, long alias) override;
  long GetNParams(long num) override;
  bool GetParamDefValue(long num, long param, V8Variant* value) override;
  bool HasRetVal(long num) override;
  bool CallAsProc(long num, V8Variant* params, long count) override;
  bool CallAsFunc(long num, V8Variant* ret, V8Variant* params, long count) override;

  void SetLocale(const char16_t* locale) override;

  void SetUserInterfaceLanguageCode(const char16_t* code) override;

 private:
  UserObject* object_;
};

static_assert(sizeof(ComponentRecord) == 5 * sizeof(void*), "four table pointers and the object");
#endif
