// The host interface of a 1C:Enterprise native add-in: the host's variant record, the
// user-object base class with its variant setters, the host's two services, the class
// registry, the component record the host holds, and the exports.
//
// Windows: the host is built with another compiler, whose virtual destructors take a different
// number of table entries, so nothing host-facing is a C++ class with virtual functions: our
// tables are hand-laid arrays of function addresses and the host's interfaces are called by slot
// number. Linux: the host uses the same C++ ABI as g++, so the component record is a real C++
// class over the host's four interfaces (host_interfaces.h), and the host's own interfaces are
// called by slot number with both destructor entries counted. Every layout the host sees is
// pinned below with static_assert. A host `long` is 4 bytes on Windows and 8 on Linux: the
// interface signatures use `long` for it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Entries an interface's virtual destructor takes in the host's tables: one with the
// Microsoft compiler (both Windows targets), two in the Itanium C++ ABI (Linux).
#if defined(_WIN32)
#define V8_DTOR_SLOTS 1
#define V8_CALL __stdcall
#else
#define V8_DTOR_SLOTS 2
#define V8_CALL
#endif

// ---------------------------------------------------------------------------------------
// Host values

constexpr uint32_t VTYPE_EMPTY = 0;
constexpr uint32_t VTYPE_I4 = 3;
constexpr uint32_t VTYPE_R8 = 5;
constexpr uint32_t VTYPE_DATE = 6;
constexpr uint32_t VTYPE_PSTR = 8;
constexpr uint32_t VTYPE_INTERFACE = 9;
constexpr uint32_t VTYPE_BOOL = 11;
constexpr uint32_t VTYPE_PWSTR = 22;
constexpr uint32_t VTYPE_BLOB = 23;
constexpr uint32_t VTYPE_TYPEMASK = 0xFFF;

// Bytes of the variant's value union: Windows 40; Linux 56, the size of glibc's struct tm.
#if defined(_WIN32)
constexpr size_t kV8VariantValueBytes = 40;
#else
constexpr size_t kV8VariantValueBytes = 56;
#endif

// The host's variant (tVariant): 48 bytes on Windows, 64 on Linux. Only the union members
// the library uses are named.
struct V8Variant {
  union {
    uint8_t bVal;  // 1 true, 0 false
    int32_t lVal;
    double dblVal;
    double date;  // days since 30 December 1899, fraction = time of day
    struct {      // VTYPE_PSTR and VTYPE_BLOB
      char* pstrVal;
      uint32_t strLen;
    };
    struct {  // VTYPE_PWSTR
      char16_t* pwstrVal;
      uint32_t wstrLen;
    };
    struct {  // VTYPE_INTERFACE: a COM-style interface, Release at slot 2
      void* pInterfaceVal;
      uint8_t InterfaceID[16];
    };
    uint8_t VarEnum[kV8VariantValueBytes];
  };
  uint32_t cbElements;  // never read; zero when cleared
  uint16_t vt;          // read masked with VTYPE_TYPEMASK
  uint16_t vtPadding;
};

static_assert(offsetof(V8Variant, bVal) == 0 && offsetof(V8Variant, lVal) == 0 &&
              offsetof(V8Variant, dblVal) == 0 && offsetof(V8Variant, date) == 0);
static_assert(offsetof(V8Variant, pstrVal) == 0 && offsetof(V8Variant, pwstrVal) == 0 &&
              offsetof(V8Variant, pInterfaceVal) == 0);
// The length follows the pointer: at 4 on 32-bit targets, at 8 on 64-bit ones.
static_assert(offsetof(V8Variant, strLen) == sizeof(void*) &&
              offsetof(V8Variant, wstrLen) == sizeof(void*) &&
              offsetof(V8Variant, InterfaceID) == sizeof(void*));
static_assert(sizeof(void*) == 4 || sizeof(void*) == 8);
#if defined(_WIN32)
static_assert(sizeof(V8Variant) == 48);
static_assert(offsetof(V8Variant, cbElements) == 40 && offsetof(V8Variant, vt) == 44);
static_assert(sizeof(long) == 4);
#else
static_assert(sizeof(V8Variant) == 64 && alignof(V8Variant) == 8);
static_assert(offsetof(V8Variant, cbElements) == 56 && offsetof(V8Variant, vt) == 60);
static_assert(sizeof(long) == 8);
#endif

// The host's parameter array: the variants end to end, parameter i at sizeof(V8Variant) * i.
using V8ParamArray = V8Variant[255];
static_assert(sizeof(V8Variant[2]) == 2 * sizeof(V8Variant), "parameter stride");

// ---------------------------------------------------------------------------------------
// Host services. Opaque: an object whose first word points at the host's table. The host may
// call back only on its own thread, except ExternalEvent, which a component's own thread may
// call on Linux.

struct HostMemoryManager;
struct HostConnection;

bool V8AllocMemory(HostMemoryManager* mm, void** p, unsigned long bytes);
void V8FreeMemory(HostMemoryManager* mm, void** p);
bool V8AddError(HostConnection* v8, uint16_t code, const char16_t* source, const char16_t* descr,
                long scode);
bool V8SetEventBufferDepth(HostConnection* v8, long depth);
bool V8ExternalEvent(HostConnection* v8, const char16_t* source, const char16_t* message,
                     const char16_t* data);
void V8CleanEventBuffer(HostConnection* v8);

// What a failing routine reports through AddError. E_FAIL is a 32-bit code; a 64-bit host
// `long` gets it sign-extended.
constexpr uint16_t ADDIN_E_FAIL = 1006;
// A record the host shows without failing the call: the routine's value still reaches the script.
constexpr uint16_t ADDIN_E_IMPORTANT = 1003;
constexpr long V8_E_FAIL = static_cast<int32_t>(0x80004005u);
inline constexpr char16_t kV8ErrorSource[] = u"Внешняя компонента";

// ---------------------------------------------------------------------------------------
// The user-object base

class ClassRecord;

class UserObject {
 public:
  UserObject() = default;
  UserObject(const UserObject&) = delete;
  UserObject& operator=(const UserObject&) = delete;
  // May throw in a derived class: DestroyObject still releases the record.
  virtual ~UserObject() noexcept(false);

  // Called after the host's operation has stored what it passed into the fields below.
  virtual bool Init();
  virtual int32_t GetInfo();
  virtual void SetLocale();
  virtual void Done();
  virtual bool SetMemManager();

  // Hands back a block the variant holds (or releases its interface), then zeroes it.
  void V8ClearVar(V8Variant* V);
  void V8SetBool(V8Variant* V, bool Value);
  void V8SetInt(V8Variant* V, int32_t Value);
  void V8SetDouble(V8Variant* V, double Value);
  void V8SetDate(V8Variant* V, double Value);
  // Texts and blobs go into host memory; false when there is no memory manager or the
  // host refuses the block.
  bool V8SetWString(V8Variant* V, std::u16string_view Value);
  bool V8SetString(V8Variant* V, const std::string& Value);
  bool V8SetPChar(V8Variant* V, const char* Value);
  bool V8SetBlob(V8Variant* V, const void* Value, int32_t Length);

  ClassRecord* classRecord = nullptr;
  HostMemoryManager* hostMemory = nullptr;
  HostConnection* hostConnection = nullptr;
  std::u16string locale;
  std::u16string interfaceLanguage;  // told by hosts that know the user's interface language
};

// The class reference: makes an object of a registered class (the virtual constructor).
using UserObjectFactory = UserObject* (*)();
template <class T>
UserObject* NewUserObject() {
  return new T();
}

// A host-memory copy of the text with its terminator; null without a memory manager or
// when the host refuses.
char16_t* V8AllocWString(HostMemoryManager* mm, std::u16string_view text);
// The text of a VTYPE_PWSTR value up to its first zero; any other value gives "".
std::u16string V8GetWString(const V8Variant* V);
// Case-sensitive, locale-aware name equality of method and property look-ups.
bool SameName(std::u16string_view a, std::u16string_view b);

// ---------------------------------------------------------------------------------------
// The class registry

// Every routine gets the user object first and a reference to its host connection last.
using FunctionRoutine = bool (*)(UserObject* Self, V8Variant* RetValue, V8Variant* Params,
                                 int32_t ParamCount, HostConnection*& host);
using ProcedureRoutine = bool (*)(UserObject* Self, V8Variant* Params, int32_t ParamCount,
                                  HostConnection*& host);
using PropertyRoutine = bool (*)(UserObject* Self, V8Variant* propValue, bool Get,
                                 HostConnection*& host);
// A method's routine stored untyped; IsFunction says which of the two kinds it is.
using AnyRoutine = void (*)();

struct DefaultParam {
  int32_t Num;  // zero-based parameter number
  V8Variant Value;
};

class DefaultParams {
 public:
  // Appends an all-zero entry for the one-based parameter Num; returns its Value.
  V8Variant* AddParam(int32_t Num);
  void AddInt(int32_t V, int32_t ParamNum);
  void AddDouble(double V, int32_t ParamNum);
  void AddBool(bool V, int32_t ParamNum);
  void AddDate(double V, int32_t ParamNum);
  // Text defaults keep the caller's pointer: the text must outlive the registry.
  void AddWString(const char16_t* V, int32_t ParamNum);
  void AddAString(const char* V, int32_t ParamNum);

  int32_t ValueCount = 0;
  std::vector<DefaultParam> Values;
  V8Variant* TempParam = nullptr;  // the entry added last; invalid once Values grows again
};

class MethodRecord {
 public:
  MethodRecord();
  ~MethodRecord();
  std::u16string MethName;
  std::u16string MethNameLoc;
  bool IsFunction = false;
  int32_t ParamCount = 0;
  std::unique_ptr<DefaultParams> DefParams;
  AnyRoutine Execute = nullptr;
};

class PropertyRecord {
 public:
  std::u16string PropName;
  std::u16string PropNameLoc;
  bool IsReadable = false;
  bool IsWritable = false;
  PropertyRoutine PropGetSet = nullptr;
};

class ClassRecord {
 public:
  ~ClassRecord();
  MethodRecord* AddMethod(std::u16string_view MethName, std::u16string_view MethNameLoc,
                          bool IsFunction, AnyRoutine ExecuteProc, int32_t ParamCount);
  MethodRecord* AddFunc(std::u16string_view MethName, std::u16string_view MethNameLoc,
                        FunctionRoutine ExecuteProc, int32_t ParamCount);
  MethodRecord* AddProc(std::u16string_view MethName, std::u16string_view MethNameLoc,
                        ProcedureRoutine ExecuteProc, int32_t ParamCount);
  void AddProp(std::u16string_view PropName, std::u16string_view PropNameLoc, bool IsReadable,
               bool IsWritable, PropertyRoutine PropGetSet);

  UserObjectFactory UserClass = nullptr;
  std::u16string RegisterExtensionAs;
  std::u16string NatApiClassName;
  int32_t PropCount = 0;
  int32_t MethCount = 0;
  std::vector<std::unique_ptr<PropertyRecord>> PropList;
  std::vector<std::unique_ptr<MethodRecord>> MethList;
};

class ClassRegistry {
 public:
  ~ClassRegistry();
  // Appends a class and its name to ClassNamesText; methods and properties are added to
  // the record it returns.
  ClassRecord* RegisterClass(UserObjectFactory UserClass, std::u16string_view RegisterExtensionAs,
                             std::u16string_view NatApiClassName);

  int32_t ClassCount = 0;
  std::vector<std::unique_ptr<ClassRecord>> ClassList;
};

extern ClassRegistry* ClassRegList;
// The native class names joined by "|". A reference to a string that is never destroyed:
// shutdown may run after the run time has destroyed ordinary globals (ELF destructors at
// process exit), and must still find it alive.
extern std::u16string& ClassNamesText;

// ---------------------------------------------------------------------------------------
// The component record: what the host holds for one component object

// One entry of a table of function addresses, as the host's tables and ours hold them.
using V8TableEntry = void (*)();

#if defined(_WIN32)
constexpr int kInitDoneOps = 4;
constexpr int kLanguageExtenderOps = 16;
constexpr int kLocaleOps = 1;
static_assert(kInitDoneOps == 4 && kLanguageExtenderOps == 16 && kLocaleOps == 1);
extern V8TableEntry InitDoneTable[kInitDoneOps + V8_DTOR_SLOTS];
extern V8TableEntry LanguageExtenderTable[kLanguageExtenderOps + V8_DTOR_SLOTS];
extern V8TableEntry LocaleTable[kLocaleOps + V8_DTOR_SLOTS];

// One per component object. The host sees the first three words as its three interface
// pointers; each operation finds the user object four words past the pointer it got.
struct ComponentRecord {
  const V8TableEntry* InitDoneIntf;
  const V8TableEntry* LanguageExtenderIntf;
  const V8TableEntry* LocaleIntf;
  void* Reserved;
  UserObject* InitDoneObject;
  UserObject* LanguageExtenderObject;
  UserObject* LocaleObject;
};
static_assert(sizeof(ComponentRecord) == 7 * sizeof(void*));
static_assert(offsetof(ComponentRecord, InitDoneObject) - offsetof(ComponentRecord, InitDoneIntf) ==
              4 * sizeof(void*));
static_assert(offsetof(ComponentRecord, LanguageExtenderObject) -
                  offsetof(ComponentRecord, LanguageExtenderIntf) ==
              4 * sizeof(void*));
static_assert(offsetof(ComponentRecord, LocaleObject) - offsetof(ComponentRecord, LocaleIntf) ==
              4 * sizeof(void*));

// What the exports hand the host.
using HostComponent = ComponentRecord;
#else
class IComponentBase;
class ComponentRecord;  // host_interfaces.h
using HostComponent = IComponentBase;
#endif

// The user object behind what the host holds (null for null).
UserObject* UserObjectOf(HostComponent* component);

// Fills the tables and creates the empty registry; shutdown frees the registry and empties
// ClassNamesText.
void StartHostInterface();
void StopHostInterface();

// The library's exports (plain C convention). GetClassObject answers 1 when it made an object;
// DestroyObject always answers 0, and on Linux also clears the host's pointer.
extern "C" {
long GetClassObject(const char16_t* name, HostComponent** out);
const char16_t* GetClassNames();
long DestroyObject(HostComponent** p);
#if !defined(_WIN32)
// The platform capability level the add-in works with, and that it may run in or out of the
// host's process.
int SetPlatformCapabilities(int capabilities);
int GetAttachType();
#endif
}
