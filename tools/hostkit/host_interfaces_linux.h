// The host's interfaces on Linux as the host declares them: real C++ abstract classes, so g++
// lays out their tables as the Linux host's compiler does (two destructor entries, then the
// operations in this order). The add-in's component derives from the first four; the memory
// manager and the connection are the host's own objects that the add-in calls.
//
// The class names are the host's, in the global namespace: the host reaches the interface
// language base with dynamic_cast, which matches bases by their run-time type names.
#pragma once
#if !defined(_WIN32)

namespace dorvex::hostkit {
struct Variant;
}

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
  using Variant = dorvex::hostkit::Variant;
  virtual ~ILanguageExtenderBase() {}
  virtual bool RegisterExtensionAs(char16_t** name) = 0;
  virtual long GetNProps() = 0;
  virtual long FindProp(const char16_t* name) = 0;
  virtual const char16_t* GetPropName(long num, long alias) = 0;
  virtual bool GetPropVal(long num, Variant* value) = 0;
  virtual bool SetPropVal(long num, Variant* value) = 0;
  virtual bool IsPropReadable(long num) = 0;
  virtual bool IsPropWritable(long num) = 0;
  virtual long GetNMethods() = 0;
  virtual long FindMethod(const char16_t* name) = 0;
  virtual const char16_t* GetMethodName(long num, long alias) = 0;
  virtual long GetNParams(long num) = 0;
  virtual bool GetParamDefValue(long num, long param, Variant* value) = 0;
  virtual bool HasRetVal(long num) = 0;
  virtual bool CallAsProc(long num, Variant* params, long count) = 0;
  virtual bool CallAsFunc(long num, Variant* ret, Variant* params, long count) = 0;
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

// What GetClassObject hands the host: the first three bases, at +0, +8 and +16.
class IComponentBase : public IInitDoneBase, public ILanguageExtenderBase, public LocaleBase {
 public:
  ~IComponentBase() override {}
};

class IMemoryManager {
 public:
  virtual ~IMemoryManager() {}
  virtual bool AllocMemory(void** block, unsigned long bytes) = 0;
  virtual void FreeMemory(void** block) = 0;
};

class IAddInDefBase {
 public:
  using Variant = dorvex::hostkit::Variant;
  virtual ~IAddInDefBase() {}
  virtual bool AddError(unsigned short code, const char16_t* source, const char16_t* descr,
                        long scode) = 0;
  virtual bool Read(char16_t* name, Variant* value, long* error, char16_t** description) = 0;
  virtual bool Write(char16_t* name, Variant* value) = 0;
  virtual bool RegisterProfileAs(char16_t* name) = 0;
  virtual bool SetEventBufferDepth(long depth) = 0;
  virtual long GetEventBufferDepth() = 0;
  virtual bool ExternalEvent(char16_t* source, char16_t* message, char16_t* data) = 0;
  virtual void CleanEventBuffer() = 0;
  virtual bool SetStatusLine(char16_t* text) = 0;
  virtual void ResetStatusLine() = 0;
};

#endif
