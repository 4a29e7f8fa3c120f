// The component record as each host reaches it: hand-laid operation tables on Windows, the
// interface classes on Linux. Either way each call is passed on to the operation of the same
// name over the record's user object.
#include "addin/component_record.h"

#include <iterator>

#include "addin/host_interfaces.h"
#include "addin/operations.h"

#if defined(_WIN32)

// Turns calls the host makes through a component record into calls on dorvex::ops, with the user
// object as first argument. On Windows FillOperationTables writes the three shared tables,
// NewComponentRecord points a record at them, and a thunk recovers the user object from the
// interface pointer it is given. On Linux the compiler builds the tables from the virtual
// functions, and the record holds the user object as a member. The Windows tables have to be
// filled before the host makes its first call through a record.
V8TableEntry InitDoneTable[kInitDoneOps + V8_DTOR_SLOTS];
V8TableEntry LanguageExtenderTable[kLanguageExtenderOps + V8_DTOR_SLOTS];
V8TableEntry LocaleTable[kLocaleOps + V8_DTOR_SLOTS];

namespace {

// Every interface pointer of a record has the user object four words further on.
UserObject* ObjectOf(void* intf) { return static_cast<UserObject**>(intf)[4]; }

// Gives functions of different signatures one common type so that they fit in a single table. The
// signature is lost here, so the host must call each position with the signature of the function
// stored there.
template <class Fn>
V8TableEntry Entry(Fn fn) {
  return reinterpret_cast<V8TableEntry>(fn);
}

// A destructor position: never called by the host, harmless if it is.
void V8_CALL NoDestructor(void*) noexcept {}

namespace ops = dorvex::ops;

// The first argument is the address of the interface word inside the record, not the record
// itself. ObjectOf therefore works unchanged for all three interfaces: words 0, 1 and 2 lead to
// the object words 4, 5 and 6.
bool V8_CALL OpInit(void* i, HostConnection* c) noexcept { return ops::Init(ObjectOf(i), c); }
bool V8_CALL OpSetMemManager(void* i, HostMemoryManager* m) noexcept {
  return ops::SetMemManager(ObjectOf(i), m);
}
long V8_CALL OpGetInfo(void* i) noexcept { return ops::GetInfo(ObjectOf(i)); }
void V8_CALL OpDone(void* i) noexcept { ops::Done(ObjectOf(i)); }

// The thunks from here to OpCallAsFunc sit in the second table, so the pointer they receive is the
// address of word 1 of the record and ObjectOf reads word 5.
bool V8_CALL OpRegisterExtensionAs(void* i, char16_t** out) noexcept {
  return ops::RegisterExtensionAs(ObjectOf(i), out);
}
long V8_CALL OpGetNProps(void* i) noexcept { return ops::GetNProps(ObjectOf(i)); }
long V8_CALL OpFindProp(void* i, const char16_t* n) noexcept {
  return ops::FindProp(ObjectOf(i), n);
}
char16_t* V8_CALL OpGetPropName(void* i, long num, long alias) noexcept {
  return ops::GetPropName(ObjectOf(i), num, alias);
}
bool V8_CALL OpGetPropVal(void* i, long num, V8Variant* v) noexcept {
  return ops::GetPropVal(ObjectOf(i), num, v);
}
bool V8_CALL OpSetPropVal(void* i, long num, V8Variant* v) noexcept {
  return ops::SetPropVal(ObjectOf(i), num, v);
}
bool V8_CALL OpIsPropReadable(void* i, long num) noexcept {
  return ops::IsPropReadable(ObjectOf(i), num);
}
bool V8_CALL OpIsPropWritable(void* i, long num) noexcept {
  return ops::IsPropWritable(ObjectOf(i), num);
}
long V8_CALL OpGetNMethods(void* i) noexcept { return ops::GetNMethods(ObjectOf(i)); }
long V8_CALL OpFindMethod(void* i, const char16_t* n) noexcept {
  return ops::FindMethod(ObjectOf(i), n);
}
char16_t* V8_CALL OpGetMethodName(void* i, long num, long alias) noexcept {
  return ops::GetMethodName(ObjectOf(i), num, alias);
}
long V8_CALL OpGetNParams(void* i, long num) noexcept { return ops::GetNParams(ObjectOf(i), num); }
bool V8_CALL OpGetParamDefValue(void* i, long num, long param, V8Variant* v) noexcept {
  return ops::GetParamDefValue(ObjectOf(i), num, param, v);
}
bool V8_CALL OpHasRetVal(void* i, long num) noexcept { return ops::HasRetVal(ObjectOf(i), num); }
bool V8_CALL OpCallAsProc(void* i, long num, V8Variant* params, long count) noexcept {
  return ops::CallAsProc(ObjectOf(i), num, params, count);
}
bool V8_CALL OpCallAsFunc(void* i, long num, V8Variant* ret, V8Variant* params,
                          long count) noexcept {
  return ops::CallAsFunc(ObjectOf(i), num, ret, params, count);
}

// Reached through the third interface word, so the user object comes from word 6.
void V8_CALL OpSetLocale(void* i, const char16_t* name) noexcept {
  ops::SetLocale(ObjectOf(i), name);
}

// Both array lengths are deduced from the arguments, so a table and an entry list of unmatched
// sizes fail to compile instead of leaving null positions or writing past the end.
template <size_t N, size_t M>
void Fill(V8TableEntry (&table)[N], const V8TableEntry (&entries)[M]) {
  static_assert(N == M + V8_DTOR_SLOTS);
  // Destructor positions come first and push the operations back: with one such position Init is
  // at index 1, with two it is at index 2.
  for (size_t i = 0; i < V8_DTOR_SLOTS; ++i) table[i] = Entry(&NoDestructor);
  for (size_t i = 0; i < M; ++i) table[V8_DTOR_SLOTS + i] = entries[i];
}

}  // namespace

namespace dorvex {

// Writes the same values on each run, so a repeated call changes nothing. Records keep only the
// addresses of the tables and see whatever the tables hold at the time of a call.
void FillOperationTables() {
  // In the order of the host's interfaces.
  const V8TableEntry initDone[] = {Entry(&OpInit), Entry(&OpSetMemManager), Entry(&OpGetInfo),
                                   Entry(&OpDone)};
  // Position is the only thing that ties an entry to an operation. Swapping two lines still
  // compiles, because Entry has removed the signatures, but the host would then reach the wrong
  // function.
  const V8TableEntry languageExtender[] = {
      Entry(&OpRegisterExtensionAs), Entry(&OpGetNProps),      Entry(&OpFindProp),
      Entry(&OpGetPropName),         Entry(&OpGetPropVal),     Entry(&OpSetPropVal),
      Entry(&OpIsPropReadable),      Entry(&OpIsPropWritable), Entry(&OpGetNMethods),
      Entry(&OpFindMethod),          Entry(&OpGetMethodName),  Entry(&OpGetNParams),
      Entry(&OpGetParamDefValue),    Entry(&OpHasRetVal),      Entry(&OpCallAsProc),
      Entry(&OpCallAsFunc)};
  const V8TableEntry locale[] = {Entry(&OpSetLocale)};
  // These checks catch an operation added or dropped (4, 16 and 1 are expected), but not a change
  // of order.
  static_assert(std::size(initDone) == kInitDoneOps);
  static_assert(std::size(languageExtender) == kLanguageExtenderOps);
  static_assert(std::size(locale) == kLocaleOps);
  Fill(InitDoneTable, initDone);
  Fill(LanguageExtenderTable, languageExtender);
  Fill(LocaleTable, locale);
}

// The record refers to the user object without taking it over, and the tables are shared by all
// records, so neither is freed with the record.
HostComponent* NewComponentRecord(UserObject* obj) {
  auto* record = new ComponentRecord{};
  record->InitDoneIntf = InitDoneTable;
  record->LanguageExtenderIntf = LanguageExtenderTable;
  record->LocaleIntf = LocaleTable;
  record->Reserved = nullptr;
  // The object is stored three times so that it lies four words after each interface word, which
  // is the distance ObjectOf relies on.
  record->InitDoneObject = obj;
  record->LanguageExtenderObject = obj;
  record->LocaleObject = obj;
  return record;
}

void DeleteComponentRecord(HostComponent* record) { delete record; }

}  // namespace dorvex

// Any of the three object fields would do, as NewComponentRecord sets them all to the same
// pointer. A null component gives null.
UserObject* UserObjectOf(HostComponent* component) {
  return component ? component->InitDoneObject : nullptr;
}

#else  // Linux: the interface classes

namespace ops = dorvex::ops;

// No ObjectOf is needed in this branch: the compiler adjusts the this pointer from whichever base
// the host called through, so object_ is found directly. The interface declares the argument as
// void*, hence the cast to the type the operation takes.
bool ComponentRecord::Init(void* c) { return ops::Init(object_, static_cast<HostConnection*>(c)); }
bool ComponentRecord::setMemManager(void* m) {
  return ops::SetMemManager(object_, static_cast<HostMemoryManager*>(m));
}
long ComponentRecord::GetInfo() { return ops::GetInfo(object_); }
void ComponentRecord::Done() { ops::Done(object_); }

bool ComponentRecord::RegisterExtensionAs(char16_t** out) {
  return ops::RegisterExtensionAs(object_, out);
}
long ComponentRecord::GetNProps() { return ops::GetNProps(object_); }
long ComponentRecord::FindProp(const char16_t* n) { return ops::FindProp(object_, n); }
// The operation returns a writable block from the host's memory manager; const is added only to
// match the interface's signature.
const char16_t* ComponentRecord::GetPropName(long num, long alias) {
  return ops::GetPropName(object_, num, alias);
}
bool ComponentRecord::GetPropVal(long num, V8Variant* v) {
  return ops::GetPropVal(object_, num, v);
}
bool ComponentRecord::SetPropVal(long num, V8Variant* v) {
  return ops::SetPropVal(object_, num, v);
}
bool ComponentRecord::IsPropReadable(long num) { return ops::IsPropReadable(object_, num); }
bool ComponentRecord::IsPropWritable(long num) { return ops::IsPropWritable(object_, num); }
long ComponentRecord::GetNMethods() { return ops::GetNMethods(object_); }
long ComponentRecord::FindMethod(const char16_t* n) { return ops::FindMethod(object_, n); }
const char16_t* ComponentRecord::GetMethodName(long num, long alias) {
  return ops::GetMethodName(object_, num, alias);
}
long ComponentRecord::GetNParams(long num) { return ops::GetNParams(object_, num); }
bool ComponentRecord::GetParamDefValue(long num, long param, V8Variant* v) {
  return ops::GetParamDefValue(object_, num, param, v);
}
bool ComponentRecord::HasRetVal(long num) { return ops::HasRetVal(object_, num); }
bool ComponentRecord::CallAsProc(long num, V8Variant* params, long count) {
  return ops::CallAsProc(object_, num, params, count);
}
bool ComponentRecord::CallAsFunc(long num, V8Variant* ret, V8Variant* params, long count) {
  return ops::CallAsFunc(object_, num, ret, params, count);
}

void ComponentRecord::SetLocale(const char16_t* name) { ops::SetLocale(object_, name); }

// Belongs to the fourth base, which has no counterpart among the Windows tables, so the interface
// language arrives only in this branch.
void ComponentRecord::SetUserInterfaceLanguageCode(const char16_t* code) {
  ops::SetUserInterfaceLanguageCode(object_, code);
}

namespace dorvex {

void FillOperationTables() {}  // the compiler lays the tables out

HostComponent* NewComponentRecord(UserObject* obj) { return new ComponentRecord(obj); }

// The cast goes back to the final class, so the whole record is destroyed whatever base the
// pointer was handed out as. The user object is left alone.
void DeleteComponentRecord(HostComponent* record) { delete static_cast<ComponentRecord*>(record); }

}  // namespace dorvex

UserObject* UserObjectOf(HostComponent* component) {
  return component ? static_cast<ComponentRecord*>(component)->Object() : nullptr;
}

#endif
