// A small host kit: what a 1C:Enterprise host does with a Native API add-in, written from the
// host's side only. The add-in is known by its exports and by the tables its component records
// point to; nothing here shares a header with the add-in.
//
//   dorvex::hostkit::Module m;
//   ModuleLoad(&m, "DorvexDll.dll");
//   MemoryManager mm; MemoryManagerInit(&mm);
//   Connection conn; ConnectionInit(&conn);
//   Record* rec = nullptr;
//   m.GetClassObject(u"TMyClass", &rec);
//   SetMemManager(rec, &mm); Init(rec, &conn);
//   HostLong n = FindMethod(rec, u"Originate");
//   ...
//   m.DestroyObject(&rec); ModuleFree(&m);
//
// Windows: the host is built with MSVC, whose virtual destructor takes one table entry, so the
// host-facing objects are plain structs whose first word points at a table of function
// addresses laid out as MSVC lays out the interface, and calls go by entry number with the
// host's calling convention, the interface pointer first. Linux: the host uses the Itanium C++
// ABI, as g++ does, so the host's interfaces are real abstract classes (host_interfaces_linux.h),
// the memory manager and the connection are objects of classes derived from them, and the
// component is called through its own virtual functions. The calls arrive from the add-in's
// own thread there too (ExternalEvent), so the connection is thread-safe on Linux.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tools/hostkit/host_interfaces_linux.h"
#endif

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

// The host's `long`: 4 bytes on Windows, 8 on Linux. Integer results and arguments of the
// interfaces, and the exports' results, are of this type, so all of their bits are seen.
#if defined(_WIN32)
using HostLong = int32_t;
#else
using HostLong = long;
static_assert(sizeof(HostLong) == 8);
#endif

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

#if defined(_WIN32)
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
// Interfaces of a record: IInitDoneBase, ILanguageExtenderBase, LocaleBase.
constexpr int kInterfaces = 3;
#else
// The host's 64-byte variant: the value union is as large as glibc's struct tm (56 bytes), so
// the element count sits at 56 and the 16-bit type code at 60.
struct Variant {
  union {
    uint8_t bVal;
    int32_t lVal;
    double dblVal;
    struct {
      void* ptr;
      uint32_t len;
    } str;
    unsigned char bytes[56];
  };
  uint32_t cbElements;
  uint16_t vt;
  uint16_t vt_padding;
};
static_assert(sizeof(Variant) == 64 && alignof(Variant) == 8, "the host's variant is 64 bytes");
static_assert(offsetof(Variant, cbElements) == 56 && offsetof(Variant, vt) == 60);
static_assert(offsetof(Variant, str.len) == 8, "a text's length follows its pointer");
static_assert(sizeof(Variant[2]) == 128, "parameters follow each other at 64 bytes");

// What GetClassObject hands the host: an object with the first three interfaces at +0, +8 and
// +16; the interface language base, where there is one, is found by dynamic_cast.
using Record = IComponentBase;
// Interfaces of a component: the three of IComponentBase and UserLanguageBase.
constexpr int kInterfaces = 4;
#endif

inline uint32_t TypeOf(const Variant& v) { return v.vt & 0xFFF; }
void VariantEmpty(Variant* v);
// A host-owned text parameter: the variant points at `text`, which must outlive the call.
void VariantSetText(Variant* v, const char16_t* text);
void VariantSetInt(Variant* v, int32_t value);
void VariantSetBool(Variant* v, bool value);
// Fills the whole variant with `pattern` (to see whether a callee touched the variant).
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

using GetClassObjectFn = HostLong(HOSTKIT_EXPORT_CALL*)(const char16_t* name, Record** out);
using GetClassNamesFn = const char16_t*(HOSTKIT_EXPORT_CALL*)();
using DestroyObjectFn = HostLong(HOSTKIT_EXPORT_CALL*)(Record** record);

struct Module {
  void* handle;
  GetClassObjectFn GetClassObject;
  GetClassNamesFn GetClassNames;
  DestroyObjectFn DestroyObject;
#if !defined(_WIN32)
  int (*SetPlatformCapabilities)(int capabilities);
  int (*GetAttachType)();
#endif
  char error[512];  // why the last ModuleLoad failed, UTF-8
};

// Loads the library and looks up the three exports by name (on Linux also the two optional
// ones, which may stay nil). False (with `error` set) when the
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

#if defined(_WIN32)
struct MemoryManager;
struct MemoryManagerTable {
  void* destructor[HOSTKIT_DTOR_SLOTS];
  bool(HOSTKIT_CALL* AllocMemory)(MemoryManager* self, void** block, uint32_t bytes);
  void(HOSTKIT_CALL* FreeMemory)(MemoryManager* self, void** block);
};

struct MemoryManager {
  const MemoryManagerTable* table;  // first word, as the host lays it out
#else
// Calls from any thread are safe; those not from the thread that set the manager up (the
// host's) are counted: the add-in may use the host's memory only on the host's thread.
class MemoryManager final : public IMemoryManager {
 public:
  MemoryManager();
  bool AllocMemory(void** block, unsigned long bytes) override;
  void FreeMemory(void** block) override;

  std::mutex mutex;             // held through each call
  std::thread::id host_thread;  // where MemoryManagerInit ran
  uint32_t off_thread_calls;    // calls from any other thread
#endif
  bool refuse;                 // answer every AllocMemory with false (and a nil pointer)
  uint32_t live;               // blocks handed out and not yet freed
  uint32_t allocations;        // successful AllocMemory calls
  uint32_t refusals;           // AllocMemory calls answered false
  uint32_t frees;              // FreeMemory calls that released a block of ours
  uint32_t bad_frees;          // FreeMemory calls with nil or a pointer not ours
  void** last_alloc_target;    // address the last AllocMemory was asked to fill
  void** last_free_target;     // address the last FreeMemory was given
  uint64_t last_alloc_bytes;   // all the bits the add-in passed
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

enum class CallKind {
  kAddError,
  kExternalEvent,
  kCleanEventBuffer,
  kSetEventBufferDepth,
  kUnexpected,  // an operation the add-in is never meant to call (Read, Write, ...)
};

// One call the add-in made on the connection. AddError fills code, source, text (descr),
// scode; ExternalEvent fills source, text (message), data; SetEventBufferDepth fills depth;
// kUnexpected names the operation in `source`. `thread` is the thread the call came from.
struct ConnectionCall {
  CallKind kind;
  uint16_t code;
  HostLong scode;
  HostLong depth;
  std::u16string source;
  std::u16string text;
  std::u16string data;
  std::thread::id thread;
};

using ConnectionObserver = void (*)(void* context, const ConnectionCall& call);

#if defined(_WIN32)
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

struct Connection {
  const ConnectionTable* table;  // first word, as the host lays it out
  bool external_event_result;    // what ExternalEvent answers (true by default)
  int32_t event_buffer_depth;    // what SetEventBufferDepth stored
  std::vector<ConnectionCall>* calls;
  ConnectionObserver observer;  // optional: told of every call as it happens
  void* observer_context;
};
#else
// Records every call, from whichever thread it comes; the observer is told inside the call,
// on the calling thread. Two calls running at once are counted as an overlap. Read the record
// through the functions below (they lock); the fields are set up before the add-in gets it.
class Connection final : public IAddInDefBase {
 public:
  Connection();
  bool AddError(unsigned short code, const char16_t* source, const char16_t* descr,
                long scode) override;
  bool Read(char16_t* name, Variant* value, long* error, char16_t** description) override;
  bool Write(char16_t* name, Variant* value) override;
  bool RegisterProfileAs(char16_t* name) override;
  bool SetEventBufferDepth(long depth) override;
  long GetEventBufferDepth() override;
  bool ExternalEvent(char16_t* source, char16_t* message, char16_t* data) override;
  void CleanEventBuffer() override;
  bool SetStatusLine(char16_t* text) override;
  void ResetStatusLine() override;

  bool external_event_result;   // what ExternalEvent answers (true by default)
  long event_buffer_depth;      // what SetEventBufferDepth stored
  ConnectionObserver observer;  // optional: told of every call as it happens
  void* observer_context;

  // The state behind the functions below.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ConnectionCall> calls;
  std::atomic<int> running{0};  // calls under way right now
  uint32_t overlaps = 0;        // calls that began while another was running
  bool sealed = false;          // see ConnectionSeal
  uint32_t after_seal = 0;
  bool hold = false;  // see ConnectionHoldEvents
  int held = 0;       // ExternalEvent calls waiting in the hold now
  std::chrono::steady_clock::time_point hold_until{};
};
#endif

void ConnectionInit(Connection* conn);
void ConnectionClear(Connection* conn);  // forgets the recorded calls
void ConnectionDestroy(Connection* conn);
size_t ConnectionCount(const Connection* conn, CallKind kind);
std::vector<ConnectionCall> ConnectionCallsOf(const Connection* conn, CallKind kind);
// Every call so far, in order (a copy, safe while calls keep coming).
std::vector<ConnectionCall> ConnectionCalls(const Connection* conn);

#if !defined(_WIN32)
// Calls that began while another call on the connection was still running.
uint32_t ConnectionOverlaps(const Connection* conn);
// Marks the moment after which no call may come (the host has destroyed the object, or called
// Done); returns the calls under way at that moment, which should be none.
int ConnectionSeal(Connection* conn);
// Calls that came after the seal.
uint32_t ConnectionCallsAfterSeal(const Connection* conn);
// Waits until `kind` has been called at least `n` times, at most `seconds`.
bool ConnectionWaitFor(const Connection* conn, CallKind kind, size_t n, double seconds);
// While on, ExternalEvent keeps the add-in's thread inside the call (a host slow to take the
// event), for at most `seconds`, or until turned off.
void ConnectionHoldEvents(Connection* conn, bool on, double seconds = 30);
// Waits until an ExternalEvent is waiting in the hold, at most `seconds`.
bool ConnectionWaitHeld(const Connection* conn, double seconds);
#endif

// ---- the record's operations, called as the host calls them -------------------------------
#if defined(_WIN32)
// Interface 0 (IInitDoneBase) is the record itself, 1 (ILanguageExtenderBase) its second
// word, 2 (LocaleBase) its third. Operation k (1-based) is table entry k - 1 + DTOR_SLOTS.
// Boolean results come back as the raw byte the add-in returned.
#else
// The operations are the component's own virtual functions. Interface 0 (IInitDoneBase) is
// the component itself, 1 (ILanguageExtenderBase) at +8, 2 (LocaleBase) at +16, 3
// (UserLanguageBase) where dynamic_cast finds it (nil without one). Operation k (1-based) is
// table entry k - 1 + DTOR_SLOTS of its interface's table.
#endif

void* Interface(Record* r, int which);
void* TableEntry(const Record* r, int which, int index);
void* Operation(const Record* r, int which, int k);

uint8_t Init(Record* r, Connection* conn);
uint8_t SetMemManager(Record* r, MemoryManager* mm);
HostLong GetInfo(Record* r);
void Done(Record* r);

uint8_t RegisterExtensionAs(Record* r, char16_t** out);
HostLong GetNProps(Record* r);
HostLong FindProp(Record* r, const char16_t* name);
const char16_t* GetPropName(Record* r, HostLong num, HostLong alias);
uint8_t GetPropVal(Record* r, HostLong num, Variant* value);
uint8_t SetPropVal(Record* r, HostLong num, Variant* value);
uint8_t IsPropReadable(Record* r, HostLong num);
uint8_t IsPropWritable(Record* r, HostLong num);
HostLong GetNMethods(Record* r);
HostLong FindMethod(Record* r, const char16_t* name);
const char16_t* GetMethodName(Record* r, HostLong num, HostLong alias);
HostLong GetNParams(Record* r, HostLong num);
uint8_t GetParamDefValue(Record* r, HostLong num, HostLong param, Variant* value);
uint8_t HasRetVal(Record* r, HostLong num);
uint8_t CallAsProc(Record* r, HostLong num, Variant* params, HostLong count);
uint8_t CallAsFunc(Record* r, HostLong num, Variant* ret, Variant* params, HostLong count);

void SetLocale(Record* r, const char16_t* locale);

#if defined(_WIN32)
// Calls whose stack pointer was off afterwards: an operation that did not remove its
// arguments as the host's convention requires (32-bit Windows; on 64-bit always 0).
uint32_t StackMismatches();
#else
// The interface language, for a component that has the fourth base; false without one.
bool SetUserInterfaceLanguageCode(Record* r, const char16_t* code);
#endif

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
// for messages without spinning. Windows only; on Linux the host has no loop for the add-in
// and this just waits, looking at `stop` every 10 ms.
void PumpMessages(uint32_t milliseconds, PumpStats* stats, const volatile bool* stop = nullptr);

// Writes a UTF-8 line to standard output and flushes it (the console takes UTF-16 on Windows),
// whole, also when other threads print at the same time.
void PrintLine(std::string_view utf8);

}  // namespace dorvex::hostkit
