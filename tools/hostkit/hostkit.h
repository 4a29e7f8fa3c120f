// A small host kit: what a 1C:Enterprise host does with a Native API add-in, written from the
// host's side only. The add-in is known by its three exports and by the tables its component
// records point to; nothing here shares a header with the add-in.
//
//   dorvex::hostkit::Module m;
//   ModuleLoad(&m, "DorvexDll.dll");
//   MemoryManager mm; MemoryManagerInit(&mm);
//   Connection conn; ConnectionInit(&conn);
//   Record* rec = nullptr;
//   m.GetClassObject(u"TMyClass", &rec);
//   SetMemManager(rec, &mm); Init(rec, &conn);
//   int32_t n = FindMethod(rec, u"Originate");
//   ...
//   m.DestroyObject(&rec); ModuleFree(&m);
//
// Host-facing objects are plain structs whose first word points at a table of function
// addresses laid out as the host's compiler lays out the interface (MSVC on Windows: a virtual
// destructor takes one entry; g++ natively: two). Calls go by entry number with the host's
// calling convention, the interface pointer first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#if defined(_WIN32)
#define HOSTKIT_DTOR_SLOTS 1
#define HOSTKIT_EXPORT_CALL __cdecl
#if defined(_WIN64)
#define HOSTKIT_CALL
#else
#define HOSTKIT_CALL __stdcall
#endif
#else
#define HOSTKIT_DTOR_SLOTS 2
#define HOSTKIT_EXPORT_CALL
#define HOSTKIT_CALL
#endif

namespace dorvex::hostkit {

// ---- values -------------------------------------------------------------------------------

enum VariantType : uint32_t {
  kVtEmpty = 0,
  kVtI4 = 3,
  kVtR8 = 5,
  kVtDate = 6,
  kVtPstr = 8,
  kVtInterface = 9,
  kVtBool = 11,
  kVtPwstr = 22,
  kVtBlob = 23,
};

// The host's 48-byte variant: value at 0 (a pointer followed by its 32-bit length for texts),
// element count at 40, type code at 44.
struct Variant {
  union {
    uint8_t bVal;
    int32_t lVal;
    double dblVal;
    struct {
      void* ptr;
      uint32_t len;
    } str;
    unsigned char bytes[40];
  };
  uint32_t cbElements;
  uint32_t vt;
};
static_assert(sizeof(Variant) == 48, "the host's variant is 48 bytes");
static_assert(offsetof(Variant, cbElements) == 40 && offsetof(Variant, vt) == 44);
static_assert(offsetof(Variant, str.len) == sizeof(void*), "a text's length follows its pointer");

// The component record as the host sees it: seven pointer-sized words. Words 0..2 are the
// three interface pointers' targets (each the address of a table); the rest is the add-in's.
struct Record {
  void* word[7];
};

inline uint32_t TypeOf(const Variant& v) { return v.vt & 0xFFF; }
void VariantEmpty(Variant* v);
// A host-owned text parameter: the variant points at `text`, which must outlive the call.
void VariantSetText(Variant* v, const char16_t* text);
void VariantSetInt(Variant* v, int32_t value);
void VariantSetBool(Variant* v, bool value);
// Fills all 48 bytes with `pattern` (to see whether a callee touched the variant).
void VariantFill(Variant* v, unsigned char pattern);
bool VariantIsFilled(const Variant& v, unsigned char pattern);
// The text of a VTYPE_PWSTR variant up to its first zero; empty for any other type or nil.
std::u16string VariantText(const Variant& v);

// ---- text ---------------------------------------------------------------------------------

std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);
// Zero-terminated UTF-16 text from the add-in; nil reads as empty.
std::u16string Text(const char16_t* text);

// ---- the module ---------------------------------------------------------------------------

using GetClassObjectFn = int32_t(HOSTKIT_EXPORT_CALL*)(const char16_t* name, Record** out);
using GetClassNamesFn = const char16_t*(HOSTKIT_EXPORT_CALL*)();
using DestroyObjectFn = int32_t(HOSTKIT_EXPORT_CALL*)(Record** record);

struct Module {
  void* handle;
  GetClassObjectFn GetClassObject;
  GetClassNamesFn GetClassNames;
  DestroyObjectFn DestroyObject;
  char error[512];  // why the last ModuleLoad failed, UTF-8
};

// Loads the library and looks up the three exports by name. False (with `error` set) when the
// file does not load or an export is missing; the module is then unloaded again.
bool ModuleLoad(Module* m, const char* utf8_path);
void ModuleFree(Module* m);
void* ModuleSymbol(const Module* m, const char* name);
// By ordinal (Windows only; natively always nil).
void* ModuleOrdinal(const Module* m, unsigned ordinal);
// Whether an address lies inside the loaded image of the module.
bool ModuleContains(const Module* m, const void* address);
// A path as the build wrote it, usable by this process: under Wine a Unix path "/a/b"
// becomes "Z:\a\b"; elsewhere it is returned as it is.
std::string HostPath(const std::string& path);
// The directory of the running program, UTF-8, with a trailing separator.
std::string ProgramDirectory();

// ---- the host's memory manager (IMemoryManager) ---------------------------------------------

struct MemoryManager;
struct MemoryManagerTable {
  void* destructor[HOSTKIT_DTOR_SLOTS];
  bool(HOSTKIT_CALL* AllocMemory)(MemoryManager* self, void** block, uint32_t bytes);
  void(HOSTKIT_CALL* FreeMemory)(MemoryManager* self, void** block);
};

struct MemoryManager {
  const MemoryManagerTable* table;  // first word, as the host lays it out
  bool refuse;                      // answer every AllocMemory with false (and a nil pointer)
  uint32_t live;                    // blocks handed out and not yet freed
  uint32_t allocations;             // successful AllocMemory calls
  uint32_t refusals;                // AllocMemory calls answered false
  uint32_t frees;                   // FreeMemory calls that released a block of ours
  uint32_t bad_frees;               // FreeMemory calls with nil or a pointer not ours
  void** last_alloc_target;         // address the last AllocMemory was asked to fill
  void** last_free_target;          // address the last FreeMemory was given
  uint32_t last_alloc_bytes;
  struct BlockHeader* blocks;  // every live block, newest first
};

void MemoryManagerInit(MemoryManager* mm);
// Frees every block still live (what the host would release at its end).
void MemoryManagerFreeAll(MemoryManager* mm);
// Whether `p` is the start of a live block of this manager, and its size.
bool MemoryOwns(const MemoryManager* mm, const void* p);
uint32_t MemoryBlockSize(const MemoryManager* mm, const void* p);
// The host releasing a text it received (a name or a string result).
void MemoryRelease(MemoryManager* mm, void* p);
// A block of host memory as the host would hand it in (for variants the add-in overwrites).
void* MemoryAllocate(MemoryManager* mm, uint32_t bytes);

// ---- the host's connection (IAddInDefBase) --------------------------------------------------

struct Connection;
struct ConnectionTable {
  void* destructor[HOSTKIT_DTOR_SLOTS];
  bool(HOSTKIT_CALL* AddError)(Connection* self, unsigned short code, const char16_t* source,
                               const char16_t* descr, int32_t scode);
  bool(HOSTKIT_CALL* Read)(Connection* self, char16_t* name, Variant* value, int32_t* error,
                           char16_t** description);
  bool(HOSTKIT_CALL* Write)(Connection* self, char16_t* name, Variant* value);
  bool(HOSTKIT_CALL* RegisterProfileAs)(Connection* self, char16_t* name);
  bool(HOSTKIT_CALL* SetEventBufferDepth)(Connection* self, int32_t depth);
  int32_t(HOSTKIT_CALL* GetEventBufferDepth)(Connection* self);
  bool(HOSTKIT_CALL* ExternalEvent)(Connection* self, const char16_t* source,
                                    const char16_t* message, const char16_t* data);
  void(HOSTKIT_CALL* CleanEventBuffer)(Connection* self);
  bool(HOSTKIT_CALL* SetStatusLine)(Connection* self, char16_t* text);
  void(HOSTKIT_CALL* ResetStatusLine)(Connection* self);
};

enum class CallKind {
  kAddError,
  kExternalEvent,
  kCleanEventBuffer,
  kSetEventBufferDepth,
  kUnexpected,  // an operation the add-in is never meant to call (Read, Write, ...)
};

// One call the add-in made on the connection. AddError fills code, source, text (descr),
// scode; ExternalEvent fills source, text (message), data; SetEventBufferDepth fills depth;
// kUnexpected names the operation in `source`.
struct ConnectionCall {
  CallKind kind;
  uint16_t code;
  int32_t scode;
  int32_t depth;
  std::u16string source;
  std::u16string text;
  std::u16string data;
};

using ConnectionObserver = void (*)(void* context, const ConnectionCall& call);

struct Connection {
  const ConnectionTable* table;  // first word, as the host lays it out
  bool external_event_result;    // what ExternalEvent answers (true by default)
  int32_t event_buffer_depth;    // what SetEventBufferDepth stored
  std::vector<ConnectionCall>* calls;
  ConnectionObserver observer;  // optional: told of every call as it happens
  void* observer_context;
};

void ConnectionInit(Connection* conn);
void ConnectionClear(Connection* conn);  // forgets the recorded calls
void ConnectionDestroy(Connection* conn);
size_t ConnectionCount(const Connection* conn, CallKind kind);
std::vector<ConnectionCall> ConnectionCallsOf(const Connection* conn, CallKind kind);

// ---- the record's operations, called as the host calls them -------------------------------
// Interface 0 (IInitDoneBase) is the record itself, 1 (ILanguageExtenderBase) its second
// word, 2 (LocaleBase) its third. Operation k (1-based) is table entry k - 1 + DTOR_SLOTS.
// Boolean results come back as the raw byte the add-in returned.

void* Interface(Record* r, int which);
void* TableEntry(const Record* r, int which, int index);
void* Operation(const Record* r, int which, int k);

uint8_t Init(Record* r, Connection* conn);
uint8_t SetMemManager(Record* r, MemoryManager* mm);
int32_t GetInfo(Record* r);
void Done(Record* r);

uint8_t RegisterExtensionAs(Record* r, char16_t** out);
int32_t GetNProps(Record* r);
int32_t FindProp(Record* r, const char16_t* name);
const char16_t* GetPropName(Record* r, int32_t num, int32_t alias);
uint8_t GetPropVal(Record* r, int32_t num, Variant* value);
uint8_t SetPropVal(Record* r, int32_t num, Variant* value);
uint8_t IsPropReadable(Record* r, int32_t num);
uint8_t IsPropWritable(Record* r, int32_t num);
int32_t GetNMethods(Record* r);
int32_t FindMethod(Record* r, const char16_t* name);
const char16_t* GetMethodName(Record* r, int32_t num, int32_t alias);
int32_t GetNParams(Record* r, int32_t num);
uint8_t GetParamDefValue(Record* r, int32_t num, int32_t param, Variant* value);
uint8_t HasRetVal(Record* r, int32_t num);
uint8_t CallAsProc(Record* r, int32_t num, Variant* params, int32_t count);
uint8_t CallAsFunc(Record* r, int32_t num, Variant* ret, Variant* params, int32_t count);

void SetLocale(Record* r, const char16_t* locale);

// Calls whose stack pointer was off afterwards: an operation that did not remove its
// arguments as the host's convention requires (32-bit Windows; elsewhere always 0).
uint32_t StackMismatches();

// A name the add-in put in host memory, read and released as the host does.
std::u16string TakeName(MemoryManager* mm, const char16_t* name);

// ---- the message loop ---------------------------------------------------------------------

struct PumpStats {
  uint32_t messages;        // messages dispatched
  uint32_t timer_messages;  // of them WM_TIMER
  double wall_seconds;      // time the pump ran
  double dispatch_seconds;  // time spent inside DispatchMessage
};

// Runs the thread's message loop for `milliseconds` (0 with `stop` set: until *stop), waiting
// for messages without spinning. Windows only; natively there is no loop and it just sleeps.
void PumpMessages(uint32_t milliseconds, PumpStats* stats, const volatile bool* stop = nullptr);

// Writes a UTF-8 line to standard output and flushes it (the console takes UTF-16 on Windows).
void PrintLine(std::string_view utf8);

}  // namespace dorvex::hostkit
