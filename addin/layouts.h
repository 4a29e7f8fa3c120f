// What the host sees byte for byte: its variant, its parameter array, the tables of its
// interfaces and ours, and what GetClassObject hands it. Pinned with static_assert for every
// target.
//
// Windows: the host is built with the Microsoft compiler, whose virtual destructor takes one table
// entry, so our tables are plain structs of function addresses (stdcall on 32-bit). Linux: the host
// uses the Itanium C++ ABI, as g++ does, so its interfaces are real abstract classes here, each
// table starting with two destructor entries. A host `long` is 4 bytes on Windows and 8 on Linux.
#pragma once
#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define DORVEX_HOST_CALL __stdcall
#else
#define DORVEX_HOST_CALL
#endif

namespace dorvex::addin {

// Entries an interface's virtual destructor takes in the host's tables.
#if defined(_WIN32)
inline constexpr int kDestructorSlots = 1;
static_assert(sizeof(long) == 4);
#else
inline constexpr int kDestructorSlots = 2;
static_assert(sizeof(long) == 8);
#endif

// One entry of a table of function addresses.
using TableEntry = void (*)();

// ---------------------------------------------------------------------------------------
// The variant

inline constexpr uint16_t kTypeEmpty = 0;
inline constexpr uint16_t kTypeI4 = 3;
inline constexpr uint16_t kTypePstr = 8;
inline constexpr uint16_t kTypeInterface = 9;
inline constexpr uint16_t kTypeBool = 11;
inline constexpr uint16_t kTypePwstr = 22;
inline constexpr uint16_t kTypeBlob = 23;
inline constexpr uint16_t kTypeMask = 0xFFF;  // flag bits above it are not the type

// Bytes of the value union: Windows 40; Linux 56, the size of glibc's struct tm.
#if defined(_WIN32)
inline constexpr size_t kVariantValueBytes = 40;
#else
inline constexpr size_t kVariantValueBytes = 56;
#endif

// The host's variant: 48 bytes on Windows, 64 on Linux. The fields keep the host's own names;
// only the members the library reads or writes are named.
struct Variant {
  union {
    uint8_t bVal;  // 1 true, 0 false
    int32_t lVal;
    struct {  // kTypePstr and kTypeBlob: a block of the host's memory
      char* pstrVal;
      uint32_t strLen;
    };
    struct {  // kTypePwstr
      char16_t* pwstrVal;
      uint32_t wstrLen;
    };
    struct {  // kTypeInterface: a COM-style interface, Release at entry 2
      void* pInterfaceVal;
      uint8_t interfaceId[16];
    };
    uint8_t raw[kVariantValueBytes];
  };
  uint32_t cbElements;  // never read; zero when cleared
  uint16_t vt;          // read masked with kTypeMask
  uint16_t vtPadding;
};

static_assert(offsetof(Variant, bVal) == 0 && offsetof(Variant, lVal) == 0);
static_assert(offsetof(Variant, pstrVal) == 0 && offsetof(Variant, pwstrVal) == 0 &&
              offsetof(Variant, pInterfaceVal) == 0);
// The length follows the pointer: at 4 on 32-bit targets, at 8 on 64-bit ones.
static_assert(offsetof(Variant, strLen) == sizeof(void*) &&
              offsetof(Variant, wstrLen) == sizeof(void*) &&
              offsetof(Variant, interfaceId) == sizeof(void*));
static_assert(sizeof(void*) == 4 || sizeof(void*) == 8);
#if defined(_WIN32)
static_assert(sizeof(Variant) == 48);
static_assert(offsetof(Variant, cbElements) == 40 && offsetof(Variant, vt) == 44);
#else
static_assert(sizeof(Variant) == 64 && alignof(Variant) == 8);
static_assert(offsetof(Variant, cbElements) == 56 && offsetof(Variant, vt) == 60);
#endif
// The host's parameters: variants end to end, parameter i at sizeof(Variant) * i.
static_assert(sizeof(Variant[2]) == 2 * sizeof(Variant), "parameter stride");

// ---------------------------------------------------------------------------------------
// The host's services: opaque objects whose first word is the address of the host's table.
// Slot k (the destructor counted as one slot) is table entry k + kDestructorSlots - 1.

struct HostMemoryManager;
struct HostConnection;

inline constexpr int kSlotAllocMemory = 1;  // bool (self, void** block, unsigned long bytes)
inline constexpr int kSlotFreeMemory = 2;   // void (self, void** block)
inline constexpr int kSlotAddError = 1;     // bool (self, unsigned short, source, text, long)
inline constexpr int kSlotSetEventBufferDepth = 5;  // bool (self, long)
inline constexpr int kSlotExternalEvent = 7;        // bool (self, source, message, data)
inline constexpr int kSlotCleanEventBuffer = 8;     // void (self)
// A COM-style interface a variant may hold: QueryInterface, AddRef, Release.
inline constexpr int kEntryRelease = 2;

// ---------------------------------------------------------------------------------------
// The component as the host holds it

inline constexpr int kInitDoneOps = 4;
inline constexpr int kLanguageExtenderOps = 16;
inline constexpr int kLocaleOps = 1;

}  // namespace dorvex::addin

#if defined(_WIN32)
namespace dorvex::addin {

// Our tables, in the order of the host's interfaces; every operation gets the interface pointer
// the host called it on first.
struct InitDoneTable {
  void(DORVEX_HOST_CALL* destructor)(void* self);
  bool(DORVEX_HOST_CALL* init)(void* self, HostConnection* connection);
  bool(DORVEX_HOST_CALL* setMemManager)(void* self, HostMemoryManager* memory);
  long(DORVEX_HOST_CALL* getInfo)(void* self);
  void(DORVEX_HOST_CALL* done)(void* self);
};

struct LanguageExtenderTable {
  void(DORVEX_HOST_CALL* destructor)(void* self);
  bool(DORVEX_HOST_CALL* registerExtensionAs)(void* self, char16_t** name);
  long(DORVEX_HOST_CALL* getNProps)(void* self);
  long(DORVEX_HOST_CALL* findProp)(void* self, const char16_t* name);
  char16_t*(DORVEX_HOST_CALL* getPropName)(void* self, long num, long alias);
  bool(DORVEX_HOST_CALL* getPropVal)(void* self, long num, Variant* value);
  bool(DORVEX_HOST_CALL* setPropVal)(void* self, long num, Variant* value);
  bool(DORVEX_HOST_CALL* isPropReadable)(void* self, long num);
  bool(DORVEX_HOST_CALL* isPropWritable)(void* self, long num);
  long(DORVEX_HOST_CALL* getNMethods)(void* self);
  long(DORVEX_HOST_CALL* findMethod)(void* self, const char16_t* name);
  char16_t*(DORVEX_HOST_CALL* getMethodName)(void* self, long num, long alias);
  long(DORVEX_HOST_CALL* getNParams)(void* self, long num);
  bool(DORVEX_HOST_CALL* getParamDefValue)(void* self, long num, long param, Variant* value);
  bool(DORVEX_HOST_CALL* hasRetVal)(void* self, long num);
  bool(DORVEX_HOST_CALL* callAsProc)(void* self, long num, Variant* params, long count);
  bool(DORVEX_HOST_CALL* callAsFunc)(void* self, long num, Variant* result, Variant* params,
                                     long count);
};

struct LocaleTable {
  void(DORVEX_HOST_CALL* destructor)(void* self);
  void(DORVEX_HOST_CALL* setLocale)(void* self, const char16_t* locale);
};

static_assert(sizeof(InitDoneTable) == (kDestructorSlots + kInitDoneOps) * sizeof(void*));
static_assert(sizeof(LanguageExtenderTable) ==
              (kDestructorSlots + kLanguageExtenderOps) * sizeof(void*));
static_assert(sizeof(LocaleTable) == (kDestructorSlots + kLocaleOps) * sizeof(void*));

// What GetClassObject hands the host: three interface pointers, each word the address of a table.
// The host calls an operation with the address of the word it read the table from.
struct ComponentInterfaces {
  const InitDoneTable* initDone;
  const LanguageExtenderTable* languageExtender;
  const LocaleTable* locale;
};
static_assert(sizeof(ComponentInterfaces) == 3 * sizeof(void*));
static_assert(offsetof(ComponentInterfaces, languageExtender) == sizeof(void*) &&
              offsetof(ComponentInterfaces, locale) == 2 * sizeof(void*));

}  // namespace dorvex::addin
#else
// The host's interfaces on Linux. The class names are the host's, outside our namespace: the host
// may look the optional interface language base up by its run-time type name.
class IInitDoneBase {
 public:
  virtual ~IInitDoneBase() {}
  virtual bool Init(void* connection) = 0;
  virtual bool setMemManager(void* memory) = 0;
  virtual long GetInfo() = 0;
  virtual void Done() = 0;
};

class ILanguageExtenderBase {
 public:
  using Variant = dorvex::addin::Variant;  // the host's variant, as above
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
  virtual bool CallAsFunc(long num, Variant* result, Variant* params, long count) = 0;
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

// What GetClassObject hands the host: the first three interfaces at +0, +8 and +16. Our object
// adds the interface language base at +24.
class IComponentBase : public IInitDoneBase, public ILanguageExtenderBase, public LocaleBase {
 public:
  ~IComponentBase() override {}
};
static_assert(sizeof(IComponentBase) == 3 * sizeof(void*));

namespace dorvex::addin {
using ComponentInterfaces = ::IComponentBase;
}  // namespace dorvex::addin
#endif
