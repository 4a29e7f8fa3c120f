// The host's side of the add-in boundary, as the 1C host lays it out: a memory manager and a
// connection whose first word points at a table of slots, a COM-style interface, and calls
// into a component record through its tables with the host's calling convention.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "addin/v8napi.h"

// Counts blocks, records every request size and every hand-back; can refuse.
struct FakeMemoryManager {
  const V8TableEntry* table;  // the first word, as the host lays it out
  FakeMemoryManager();
  ~FakeMemoryManager();
  FakeMemoryManager(const FakeMemoryManager&) = delete;
  FakeMemoryManager& operator=(const FakeMemoryManager&) = delete;
  TV8MemoryManager* get() { return reinterpret_cast<TV8MemoryManager*>(this); }
  size_t LiveBlocks() const { return live.size(); }

  bool refuse = false;
  void* leftOnRefusal = nullptr;  // what a refused request writes into the caller's pointer
  std::vector<uint32_t> requests;
  std::vector<void*> freed;       // blocks handed back, in order
  std::vector<void**> freedFrom;  // the pointer fields they were handed back through
  int unknownFrees = 0;           // hand-backs of blocks this manager never gave
  std::map<void*, uint32_t> live;

  static uint8_t V8_CALL Alloc(FakeMemoryManager* self, void** p, uint32_t bytes);
  static void V8_CALL Free(FakeMemoryManager* self, void** p);
};

// Records AddError, SetEventBufferDepth, ExternalEvent and CleanEventBuffer, in order.
struct FakeConnection {
  const V8TableEntry* table;  // the first word
  struct Error {
    uint16_t code;
    std::u16string source, descr;
    int32_t scode;
  };
  FakeConnection();
  TV8AddInDefBase* get() { return reinterpret_cast<TV8AddInDefBase*>(this); }

  bool answer = true;  // what every operation with a result answers
  std::vector<Error> errors;
  std::vector<std::u16string> calls;  // "Clean", "Depth 2", "Event src|msg|data"
  int strayCalls = 0;                 // slots the library must never call

  static uint8_t V8_CALL AddError(FakeConnection* self, uint16_t code, const char16_t* source,
                                  const char16_t* descr, int32_t scode);
  static uint8_t V8_CALL SetEventBufferDepth(FakeConnection* self, int32_t depth);
  static uint8_t V8_CALL ExternalEvent(FakeConnection* self, const char16_t* src,
                                       const char16_t* msg, const char16_t* data);
  static void V8_CALL CleanEventBuffer(FakeConnection* self);
  static void V8_CALL Stray(FakeConnection* self);
};

// A COM-style interface (QueryInterface, AddRef, Release) that counts releases.
struct FakeComObject {
  const V8TableEntry* table;  // the first word
  FakeComObject();
  void* get() { return this; }
  int releases = 0;
  int otherCalls = 0;

  static uint32_t V8_CALL Release(FakeComObject* self);
  static uint32_t V8_CALL Other(FakeComObject* self);
};

// Calls a record's operations the way the host does: InitDone ops on the record's address,
// LanguageExtender ops on its second word, the Locale op on its third; entry numbers count
// from 1 after the destructor positions.
class HostView {
 public:
  explicit HostView(TV8Component* record) : record_(record) {}

  bool Init(TV8AddInDefBase* c) { return Call<bool>(InitDone(), 1, c); }
  bool SetMemManager(TV8MemoryManager* m) { return Call<bool>(InitDone(), 2, m); }
  int32_t GetInfo() { return Call<int32_t>(InitDone(), 3); }
  void Done() { Call<void>(InitDone(), 4); }

  bool RegisterExtensionAs(char16_t** out) { return Call<bool>(Lang(), 1, out); }
  int32_t GetNProps() { return Call<int32_t>(Lang(), 2); }
  int32_t FindProp(const char16_t* n) { return Call<int32_t>(Lang(), 3, n); }
  char16_t* GetPropName(int32_t p, int32_t a) { return Call<char16_t*>(Lang(), 4, p, a); }
  bool GetPropVal(int32_t p, V8Variant* v) { return Call<bool>(Lang(), 5, p, v); }
  bool SetPropVal(int32_t p, V8Variant* v) { return Call<bool>(Lang(), 6, p, v); }
  bool IsPropReadable(int32_t p) { return Call<bool>(Lang(), 7, p); }
  bool IsPropWritable(int32_t p) { return Call<bool>(Lang(), 8, p); }
  int32_t GetNMethods() { return Call<int32_t>(Lang(), 9); }
  int32_t FindMethod(const char16_t* n) { return Call<int32_t>(Lang(), 10, n); }
  char16_t* GetMethodName(int32_t m, int32_t a) { return Call<char16_t*>(Lang(), 11, m, a); }
  int32_t GetNParams(int32_t m) { return Call<int32_t>(Lang(), 12, m); }
  bool GetParamDefValue(int32_t m, int32_t p, V8Variant* v) {
    return Call<bool>(Lang(), 13, m, p, v);
  }
  bool HasRetVal(int32_t m) { return Call<bool>(Lang(), 14, m); }
  bool CallAsProc(int32_t m, V8Variant* params, int32_t count) {
    return Call<bool>(Lang(), 15, m, params, count);
  }
  bool CallAsFunc(int32_t m, V8Variant* ret, V8Variant* params, int32_t count) {
    return Call<bool>(Lang(), 16, m, ret, params, count);
  }

  void SetLocale(const char16_t* name) { Call<void>(Locale(), 1, name); }

  void* InitDone() const { return record_; }
  void* Lang() const { return &record_->LanguageExtenderIntf; }
  void* Locale() const { return &record_->LocaleIntf; }

 private:
  template <class R, class... A>
  static R Call(void* intf, int entry, A... args) {
    const V8TableEntry* table = *static_cast<const V8TableEntry* const*>(intf);
    auto fn = reinterpret_cast<R(V8_CALL*)(void*, A...)>(table[entry - 1 + V8_DTOR_SLOTS]);
    return fn(intf, args...);
  }

  TV8Component* record_;
};
