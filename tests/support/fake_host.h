// The host's side of the add-in boundary, as the 1C host lays it out: a memory manager and a
// connection whose first word points at a table of slots, a COM-style interface, and calls
// into a component record through its tables with the host's calling convention.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "addin/component.h"

namespace dorvex::test {

using addin::ComponentInterfaces;
using addin::HostConnection;
using addin::HostMemoryManager;
using addin::kDestructorSlots;
using addin::TableEntry;
using addin::Variant;

// The system's number of the calling thread (gettid, GetCurrentThreadId), as events note it.
int64_t SystemThreadNumber();

// Counts blocks, records every request size and every hand-back; can refuse.
struct FakeMemoryManager {
  const TableEntry* table;  // the first word, as the host lays it out
  FakeMemoryManager();
  ~FakeMemoryManager();
  FakeMemoryManager(const FakeMemoryManager&) = delete;
  FakeMemoryManager& operator=(const FakeMemoryManager&) = delete;
  HostMemoryManager* get() { return reinterpret_cast<HostMemoryManager*>(this); }
  size_t LiveBlocks() const { return live.size(); }

  bool refuse = false;
  void* leftOnRefusal = nullptr;  // what a refused request writes into the caller's pointer
  std::vector<uint32_t> requests;
  std::vector<void*> freed;       // blocks handed back, in order
  std::vector<void**> freedFrom;  // the pointer fields they were handed back through
  int unknownFrees = 0;           // hand-backs of blocks this manager never gave
  std::map<void*, uint32_t> live;

  static uint8_t DORVEX_HOST_CALL Alloc(FakeMemoryManager* self, void** p, unsigned long bytes);
  static void DORVEX_HOST_CALL Free(FakeMemoryManager* self, void** p);
};

// Records AddError, SetEventBufferDepth, ExternalEvent and CleanEventBuffer, in order, and for
// each event when it came, which thread raised it and how much CPU that thread had used by
// then. A component's own thread may raise events while the test reads: the records are locked.
struct FakeConnection {
  const TableEntry* table;  // the first word
  struct Error {
    uint16_t code;
    std::u16string source, descr;
    long scode;
  };
  struct Event {
    std::u16string source, message, data;
    std::chrono::steady_clock::time_point at;
    int64_t thread = 0;                      // the system's number of the raising thread
    std::chrono::nanoseconds thread_cpu{0};  // the raising thread's CPU time so far
  };
  FakeConnection();
  HostConnection* get() { return reinterpret_cast<HostConnection*>(this); }

  // Snapshots of what was recorded so far.
  std::vector<Error> Errors() const;
  std::vector<std::u16string> Calls() const;  // "Clean", "Depth 2", "Event src|msg|data"
  // Every ExternalEvent call so far, counted without a lock; EventAt(i) is there once the
  // count is past i. ForgetCalls leaves them.
  size_t EventCount() const { return event_count_.load(); }
  Event EventAt(size_t i) const;
  void ForgetCalls();  // drops the calls recorded so far
  // The thread of every call so far was the calling thread / not the calling thread.
  bool AllCallsFrom(std::thread::id thread) const;

  bool answer = true;              // what every operation with a result answers
  std::atomic<int> strayCalls{0};  // slots the library must never call

  static uint8_t DORVEX_HOST_CALL AddError(FakeConnection* self, uint16_t code,
                                           const char16_t* source, const char16_t* descr,
                                           long scode);
  static uint8_t DORVEX_HOST_CALL SetEventBufferDepth(FakeConnection* self, long depth);
  static uint8_t DORVEX_HOST_CALL ExternalEvent(FakeConnection* self, const char16_t* src,
                                                const char16_t* msg, const char16_t* data);
  static void DORVEX_HOST_CALL CleanEventBuffer(FakeConnection* self);
  static void DORVEX_HOST_CALL Stray(FakeConnection* self);

 private:
  // A call as recorded: its kind and what it carried (the depth, or the index of its error or
  // event), so that an event's texts are kept once and formatted only when Calls() is read.
  struct Call {
    enum class Kind : uint8_t { kError, kDepth, kEvent, kClean } kind;
    int64_t value;
    std::thread::id thread;
  };
  void Record(Call::Kind kind, int64_t value);  // with mutex_ held
  mutable std::mutex mutex_;
  std::vector<Error> errors_;
  std::vector<Event> events_;
  std::vector<Call> calls_;
  std::atomic<size_t> event_count_{0};
};

// A COM-style interface (QueryInterface, AddRef, Release) that counts releases.
struct FakeComObject {
  const TableEntry* table;  // the first word
  FakeComObject();
  void* get() { return this; }
  int releases = 0;
  int otherCalls = 0;

  static uint32_t DORVEX_HOST_CALL Release(FakeComObject* self);
  static uint32_t DORVEX_HOST_CALL Other(FakeComObject* self);
};

// Calls a record's operations the way the host does. Windows: InitDone ops on the record's
// address, LanguageExtender ops on its second word, the Locale op on its third; entry numbers
// count from 1 after the destructor positions. Linux: through the interface classes, each on
// its own base, as a host built with the same C++ ABI calls them.
#if defined(_WIN32)
class HostView {
 public:
  explicit HostView(ComponentInterfaces* record) : record_(record) {}

  bool Init(HostConnection* c) { return Call<bool>(InitDone(), 1, c); }
  bool SetMemManager(HostMemoryManager* m) { return Call<bool>(InitDone(), 2, m); }
  long GetInfo() { return Call<long>(InitDone(), 3); }
  void Done() { Call<void>(InitDone(), 4); }

  bool RegisterExtensionAs(char16_t** out) { return Call<bool>(Lang(), 1, out); }
  long GetNProps() { return Call<long>(Lang(), 2); }
  long FindProp(const char16_t* n) { return Call<long>(Lang(), 3, n); }
  char16_t* GetPropName(long p, long a) { return Call<char16_t*>(Lang(), 4, p, a); }
  bool GetPropVal(long p, Variant* v) { return Call<bool>(Lang(), 5, p, v); }
  bool SetPropVal(long p, Variant* v) { return Call<bool>(Lang(), 6, p, v); }
  bool IsPropReadable(long p) { return Call<bool>(Lang(), 7, p); }
  bool IsPropWritable(long p) { return Call<bool>(Lang(), 8, p); }
  long GetNMethods() { return Call<long>(Lang(), 9); }
  long FindMethod(const char16_t* n) { return Call<long>(Lang(), 10, n); }
  char16_t* GetMethodName(long m, long a) { return Call<char16_t*>(Lang(), 11, m, a); }
  long GetNParams(long m) { return Call<long>(Lang(), 12, m); }
  bool GetParamDefValue(long m, long p, Variant* v) { return Call<bool>(Lang(), 13, m, p, v); }
  bool HasRetVal(long m) { return Call<bool>(Lang(), 14, m); }
  bool CallAsProc(long m, Variant* params, long count) {
    return Call<bool>(Lang(), 15, m, params, count);
  }
  bool CallAsFunc(long m, Variant* ret, Variant* params, long count) {
    return Call<bool>(Lang(), 16, m, ret, params, count);
  }

  void SetLocale(const char16_t* name) { Call<void>(Locale(), 1, name); }

  // The three interface pointers are the record's first three words.
  void* InitDone() const { return Word(0); }
  void* Lang() const { return Word(1); }
  void* Locale() const { return Word(2); }

 private:
  template <class R, class... A>
  static R Call(void* intf, int entry, A... args) {
    const TableEntry* table = *static_cast<const TableEntry* const*>(intf);
    auto fn =
        reinterpret_cast<R(DORVEX_HOST_CALL*)(void*, A...)>(table[entry - 1 + kDestructorSlots]);
    return fn(intf, args...);
  }
  void* Word(int i) const { return reinterpret_cast<void**>(record_) + i; }

  ComponentInterfaces* record_;
};
#else
class HostView {
 public:
  explicit HostView(ComponentInterfaces* record) : record_(record) {}

  bool Init(HostConnection* c) { return InitDone()->Init(c); }
  bool SetMemManager(HostMemoryManager* m) { return InitDone()->setMemManager(m); }
  long GetInfo() { return InitDone()->GetInfo(); }
  void Done() { InitDone()->Done(); }

  bool RegisterExtensionAs(char16_t** out) { return Lang()->RegisterExtensionAs(out); }
  long GetNProps() { return Lang()->GetNProps(); }
  long FindProp(const char16_t* n) { return Lang()->FindProp(n); }
  char16_t* GetPropName(long p, long a) { return const_cast<char16_t*>(Lang()->GetPropName(p, a)); }
  bool GetPropVal(long p, Variant* v) { return Lang()->GetPropVal(p, v); }
  bool SetPropVal(long p, Variant* v) { return Lang()->SetPropVal(p, v); }
  bool IsPropReadable(long p) { return Lang()->IsPropReadable(p); }
  bool IsPropWritable(long p) { return Lang()->IsPropWritable(p); }
  long GetNMethods() { return Lang()->GetNMethods(); }
  long FindMethod(const char16_t* n) { return Lang()->FindMethod(n); }
  char16_t* GetMethodName(long m, long a) {
    return const_cast<char16_t*>(Lang()->GetMethodName(m, a));
  }
  long GetNParams(long m) { return Lang()->GetNParams(m); }
  bool GetParamDefValue(long m, long p, Variant* v) { return Lang()->GetParamDefValue(m, p, v); }
  bool HasRetVal(long m) { return Lang()->HasRetVal(m); }
  bool CallAsProc(long m, Variant* params, long count) {
    return Lang()->CallAsProc(m, params, count);
  }
  bool CallAsFunc(long m, Variant* ret, Variant* params, long count) {
    return Lang()->CallAsFunc(m, ret, params, count);
  }

  void SetLocale(const char16_t* name) { Locale()->SetLocale(name); }
  // The optional base, found as the host finds it: by its run-time type.
  UserLanguageBase* UserLanguage() const { return dynamic_cast<UserLanguageBase*>(record_); }

  IInitDoneBase* InitDone() const { return record_; }
  ILanguageExtenderBase* Lang() const { return record_; }
  LocaleBase* Locale() const { return record_; }

 private:
  ComponentInterfaces* record_;
};
#endif

}  // namespace dorvex::test
