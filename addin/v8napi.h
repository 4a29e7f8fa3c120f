// The host interface of a 1C:Enterprise native add-in: the host's variant record, the
// user-object base class with its variant setters, the host's two services, the class
// registry, the component record with its three operation tables, and the three exports.
//
// Nothing host-facing here is a C++ class with virtual functions: the host is built with
// another compiler, whose virtual destructors take a different number of table entries.
// Our tables are hand-laid arrays of function addresses, the host's interfaces are called
// by slot number, and every layout the host sees is pinned below with static_assert.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Entries an interface's virtual destructor takes in the host's tables: one with the
// Microsoft compiler (both Windows targets), two with g++ (native Linux build).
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

// The host's 48-byte variant (tVariant). Only the union members the library uses are named.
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
    uint8_t VarEnum[40];
  };
  uint32_t cbElements;  // never read; zero when cleared
  uint32_t vt;          // read masked with VTYPE_TYPEMASK
};

static_assert(sizeof(V8Variant) == 48);
static_assert(offsetof(V8Variant, bVal) == 0 && offsetof(V8Variant, lVal) == 0 &&
              offsetof(V8Variant, dblVal) == 0 && offsetof(V8Variant, date) == 0);
static_assert(offsetof(V8Variant, pstrVal) == 0 && offsetof(V8Variant, pwstrVal) == 0 &&
              offsetof(V8Variant, pInterfaceVal) == 0);
// The length follows the pointer: at 4 on 32-bit targets, at 8 on 64-bit ones.
static_assert(offsetof(V8Variant, strLen) == sizeof(void*) &&
              offsetof(V8Variant, wstrLen) == sizeof(void*) &&
              offsetof(V8Variant, InterfaceID) == sizeof(void*));
static_assert(sizeof(void*) == 4 || sizeof(void*) == 8);
static_assert(offsetof(V8Variant, cbElements) == 40 && offsetof(V8Variant, vt) == 44);

// The host's parameter array; parameter i is at byte 48 * i.
using TV8ParamArray = V8Variant[255];
static_assert(sizeof(TV8ParamArray) == 255 * 48);
static_assert(sizeof(V8Variant[2]) == 96, "parameter stride");

// ---------------------------------------------------------------------------------------
// Host services. Opaque: an object whose first word points at the host's table.

struct TV8MemoryManager;
struct TV8AddInDefBase;

bool V8AllocMemory(TV8MemoryManager* mm, void** p, uint32_t bytes);
void V8FreeMemory(TV8MemoryManager* mm, void** p);
bool V8AddError(TV8AddInDefBase* v8, uint16_t code, const char16_t* source, const char16_t* descr,
                int32_t scode);
bool V8SetEventBufferDepth(TV8AddInDefBase* v8, int32_t depth);
bool V8ExternalEvent(TV8AddInDefBase* v8, const char16_t* source, const char16_t* message,
                     const char16_t* data);
void V8CleanEventBuffer(TV8AddInDefBase* v8);

// What a failing routine reports through AddError.
constexpr uint16_t ADDIN_E_FAIL = 1006;
constexpr int32_t V8_E_FAIL = static_cast<int32_t>(0x80004005u);
inline constexpr char16_t kV8ErrorSource[] = u"Внешняя компонента";

// ---------------------------------------------------------------------------------------
// The user-object base

class TClassReg;

class TV8UserObject {
 public:
  TV8UserObject() = default;
  TV8UserObject(const TV8UserObject&) = delete;
  TV8UserObject& operator=(const TV8UserObject&) = delete;
  // May throw in a derived class: DestroyObject still releases the record.
  virtual ~TV8UserObject() noexcept(false);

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

  TClassReg* ClassReg = nullptr;
  TV8MemoryManager* V8MM = nullptr;
  TV8AddInDefBase* V8 = nullptr;
  std::u16string locale;
};

// The class reference: makes an object of a registered class (the virtual constructor).
using TV8UserClass = TV8UserObject* (*)();
template <class T>
TV8UserObject* V8Create() {
  return new T();
}

// A host-memory copy of the text with its terminator; null without a memory manager or
// when the host refuses.
char16_t* V8AllocWString(TV8MemoryManager* mm, std::u16string_view text);
// The text of a VTYPE_PWSTR value up to its first zero; any other value gives "".
std::u16string V8GetWString(const V8Variant* V);
// Case-sensitive, locale-aware name equality of method and property look-ups.
bool SameName(std::u16string_view a, std::u16string_view b);

// ---------------------------------------------------------------------------------------
// The class registry

using TV8CallAsFunc = bool (*)(TV8UserObject* Self, V8Variant* RetValue, V8Variant* Params,
                               int32_t ParamCount, TV8AddInDefBase*& V8);
using TV8CallAsProc = bool (*)(TV8UserObject* Self, V8Variant* Params, int32_t ParamCount,
                               TV8AddInDefBase*& V8);
using TV8PropertyGetSet = bool (*)(TV8UserObject* Self, V8Variant* propValue, bool Get,
                                   TV8AddInDefBase*& V8);
// A method's routine stored untyped; IsFunction says which of the two kinds it is.
using TV8Routine = void (*)();

struct TDefParamValue {
  int32_t Num;  // zero-based parameter number
  V8Variant Value;
};

class TDefParamList {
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
  std::vector<TDefParamValue> Values;
  V8Variant* TempParam = nullptr;  // the entry added last; invalid once Values grows again
};

class TMethReg {
 public:
  TMethReg();
  ~TMethReg();
  std::u16string MethName;
  std::u16string MethNameLoc;
  bool IsFunction = false;
  int32_t ParamCount = 0;
  std::unique_ptr<TDefParamList> DefParams;
  TV8Routine Execute = nullptr;
};

class TPropReg {
 public:
  std::u16string PropName;
  std::u16string PropNameLoc;
  bool IsReadable = false;
  bool IsWritable = false;
  TV8PropertyGetSet PropGetSet = nullptr;
};

class TClassReg {
 public:
  ~TClassReg();
  TMethReg* AddMethod(std::u16string_view MethName, std::u16string_view MethNameLoc,
                      bool IsFunction, TV8Routine ExecuteProc, int32_t ParamCount);
  TMethReg* AddFunc(std::u16string_view MethName, std::u16string_view MethNameLoc,
                    TV8CallAsFunc ExecuteProc, int32_t ParamCount);
  TMethReg* AddProc(std::u16string_view MethName, std::u16string_view MethNameLoc,
                    TV8CallAsProc ExecuteProc, int32_t ParamCount);
  void AddProp(std::u16string_view PropName, std::u16string_view PropNameLoc, bool IsReadable,
               bool IsWritable, TV8PropertyGetSet PropGetSet);

  TV8UserClass UserClass = nullptr;
  std::u16string RegisterExtensionAs;
  std::u16string NatApiClassName;
  int32_t PropCount = 0;
  int32_t MethCount = 0;
  std::vector<std::unique_ptr<TPropReg>> PropList;
  std::vector<std::unique_ptr<TMethReg>> MethList;
};

class TClassRegList {
 public:
  ~TClassRegList();
  // Appends a class and its name to ClassNamesText; methods and properties are added to
  // the record it returns.
  TClassReg* RegisterClass(TV8UserClass UserClass, std::u16string_view RegisterExtensionAs,
                           std::u16string_view NatApiClassName);

  int32_t ClassCount = 0;
  std::vector<std::unique_ptr<TClassReg>> ClassList;
};

extern TClassRegList* ClassRegList;
// The native class names joined by "|". A reference to a string that is never destroyed:
// shutdown may run after the run time has destroyed ordinary globals (ELF destructors at
// process exit), and must still find it alive.
extern std::u16string& ClassNamesText;

// ---------------------------------------------------------------------------------------
// The component record and its operation tables

using V8TableEntry = void (*)();

constexpr int kInitDoneOps = 4;
constexpr int kLanguageExtenderOps = 16;
constexpr int kLocaleOps = 1;
static_assert(kInitDoneOps == 4 && kLanguageExtenderOps == 16 && kLocaleOps == 1);
extern V8TableEntry InitDoneTable[kInitDoneOps + V8_DTOR_SLOTS];
extern V8TableEntry LanguageExtenderTable[kLanguageExtenderOps + V8_DTOR_SLOTS];
extern V8TableEntry LocaleTable[kLocaleOps + V8_DTOR_SLOTS];

// One per component object. The host sees the first three words as its three interface
// pointers; each operation finds the user object four words past the pointer it got.
struct TV8Component {
  const V8TableEntry* InitDoneIntf;
  const V8TableEntry* LanguageExtenderIntf;
  const V8TableEntry* LocaleIntf;
  void* Reserved;
  TV8UserObject* InitDoneObject;
  TV8UserObject* LanguageExtenderObject;
  TV8UserObject* LocaleObject;
};
static_assert(sizeof(TV8Component) == 7 * sizeof(void*));
static_assert(offsetof(TV8Component, InitDoneObject) - offsetof(TV8Component, InitDoneIntf) ==
              4 * sizeof(void*));
static_assert(offsetof(TV8Component, LanguageExtenderObject) -
                  offsetof(TV8Component, LanguageExtenderIntf) ==
              4 * sizeof(void*));
static_assert(offsetof(TV8Component, LocaleObject) - offsetof(TV8Component, LocaleIntf) ==
              4 * sizeof(void*));

// Fills the tables and creates the empty registry; shutdown frees the registry and empties
// ClassNamesText.
void V8NapiStartup();
void V8NapiShutdown();

// The library's exports (plain C convention).
extern "C" {
int32_t GetClassObject(const char16_t* name, TV8Component** out);
const char16_t* GetClassNames();
int32_t DestroyObject(TV8Component** p);
}
