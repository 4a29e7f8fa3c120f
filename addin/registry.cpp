// The class registry: filled once at library start-up, only read afterwards. Every list
// grows by exactly one element per addition.
#include <cstring>

#include "addin/v8napi.h"

namespace {

// Room for exactly one more element (libstdc++ reserves what is asked, no more).
template <class T>
T& AppendOne(std::vector<T>& list, T&& item) {
  // Growing usually moves the elements, so the returned reference holds only until the next
  // addition to the same list. Records held by unique_ptr stay where they are, because only the
  // pointers to them move.
  list.reserve(list.size() + 1);
  list.push_back(std::move(item));
  return list.back();
}

// Destroys the records in index order, clearing each slot, then releases the list.
template <class T>
void DestroyInOrder(std::vector<std::unique_ptr<T>>& list) {
  // Destroying the records one by one fixes their order, which the vector itself does not promise.
  // By the time the list is cleared, its slots are already null.
  for (auto& item : list) item.reset();
  list.clear();
  list.shrink_to_fit();
}

}  // namespace

ClassRegistry* ClassRegList = nullptr;

// ---------------------------------------------------------------------------------------

V8Variant* DefaultParams::AddParam(int32_t Num) {
  // All bytes are zeroed, including those the Add functions don't set, because GetParamDefValue
  // later hands the whole variant to the host as raw bytes.
  DefaultParam entry;
  std::memset(static_cast<void*>(&entry), 0, sizeof entry);
  // Registration counts parameters from 1 and the host from 0, so parameter 1 is stored as 0 and
  // parameter 3 as 2.
  entry.Num = Num - 1;
  DefaultParam& added = AppendOne(Values, std::move(entry));
  ValueCount = static_cast<int32_t>(Values.size());
  // Points into Values, whose elements are held by value, so the next AddParam can leave this
  // pointer dangling. Fill the variant before adding another.
  return &added.Value;
}

// Like the other Add functions, leaves TempParam on the new variant, where it is valid until the
// next default is added. Adding a second default for the same parameter doesn't replace the first,
// which is the one GetParamDefValue finds.
void DefaultParams::AddInt(int32_t V, int32_t ParamNum) {
  TempParam = AddParam(ParamNum);
  TempParam->vt = VTYPE_I4;
  TempParam->lVal = V;
}

void DefaultParams::AddDouble(double V, int32_t ParamNum) {
  TempParam = AddParam(ParamNum);
  TempParam->vt = VTYPE_R8;
  TempParam->dblVal = V;
}

void DefaultParams::AddBool(bool V, int32_t ParamNum) {
  TempParam = AddParam(ParamNum);
  TempParam->vt = VTYPE_BOOL;
  TempParam->bVal = V ? 1 : 0;
}

void DefaultParams::AddDate(double V, int32_t ParamNum) {
  TempParam = AddParam(ParamNum);
  TempParam->vt = VTYPE_DATE;
  TempParam->date = V;
}

// Keeps the caller's pointer and makes no copy, so the text must outlive the registry. The length
// is in characters without the terminator: 3 for u"abc", 0 for null.
void DefaultParams::AddWString(const char16_t* V, int32_t ParamNum) {
  const size_t n = V ? std::char_traits<char16_t>::length(V) : 0;
  TempParam = AddParam(ParamNum);
  TempParam->vt = VTYPE_PWSTR;
  TempParam->pwstrVal = const_cast<char16_t*>(V);
  TempParam->wstrLen = static_cast<uint32_t>(n);
}

// The pointer is kept as in AddWString, but the length counts bytes, so a character encoded in two
// bytes adds 2.
void DefaultParams::AddAString(const char* V, int32_t ParamNum) {
  const size_t n = V ? std::strlen(V) : 0;
  TempParam = AddParam(ParamNum);
  TempParam->vt = VTYPE_PSTR;
  TempParam->pstrVal = const_cast<char*>(V);
  TempParam->strLen = static_cast<uint32_t>(n);
}

// ---------------------------------------------------------------------------------------

MethodRecord::MethodRecord() : DefParams(std::make_unique<DefaultParams>()) {}

MethodRecord::~MethodRecord() { DefParams.reset(); }

ClassRecord::~ClassRecord() {
  // Properties before methods, each list in index order.
  for (auto& p : PropList) p.reset();
  // Resetting by hand makes the order independent of how the members are declared. The slots are
  // null afterwards, so clearing the lists destroys nothing a second time.
  for (auto& m : MethList) m.reset();
  PropList.clear();
  PropList.shrink_to_fit();
  MethList.clear();
  MethList.shrink_to_fit();
}

// The returned record stays owned by the class, and its address survives later additions, so the
// caller can go on to attach defaults through DefParams.
MethodRecord* ClassRecord::AddMethod(std::u16string_view MethName, std::u16string_view MethNameLoc,
                                     bool IsFunction, AnyRoutine ExecuteProc, int32_t ParamCount) {
  auto record = std::make_unique<MethodRecord>();
  record->MethName = MethName;
  record->MethNameLoc = MethNameLoc;
  record->IsFunction = IsFunction;
  record->ParamCount = ParamCount;
  record->Execute = ExecuteProc;
  MethodRecord* added = AppendOne(MethList, std::move(record)).get();
  // The count is kept beside the list because the host's operations check their indexes against
  // it. It must be refreshed after each addition.
  MethCount = static_cast<int32_t>(MethList.size());
  return added;
}

MethodRecord* ClassRecord::AddFunc(std::u16string_view MethName, std::u16string_view MethNameLoc,
                                   FunctionRoutine ExecuteProc, int32_t ParamCount) {
  // The true flag and the function signature belong together: CallAsFunc casts the routine back on
  // the strength of this flag. AddProc pairs false with the procedure signature in the same way.
  return AddMethod(MethName, MethNameLoc, true, reinterpret_cast<AnyRoutine>(ExecuteProc),
                   ParamCount);
}

MethodRecord* ClassRecord::AddProc(std::u16string_view MethName, std::u16string_view MethNameLoc,
                                   ProcedureRoutine ExecuteProc, int32_t ParamCount) {
  return AddMethod(MethName, MethNameLoc, false, reinterpret_cast<AnyRoutine>(ExecuteProc),
                   ParamCount);
}

void ClassRecord::AddProp(std::u16string_view PropName, std::u16string_view PropNameLoc,
                          bool IsReadable, bool IsWritable, PropertyRoutine PropGetSet) {
  auto record = std::make_unique<PropertyRecord>();
  record->PropName = PropName;
  record->PropNameLoc = PropNameLoc;
  record->IsReadable = IsReadable;
  record->IsWritable = IsWritable;
  // May be null: GetPropVal and SetPropVal then return false without calling anything.
  record->PropGetSet = PropGetSet;
  AppendOne(PropList, std::move(record));
  PropCount = static_cast<int32_t>(PropList.size());
}

// ---------------------------------------------------------------------------------------

ClassRegistry::~ClassRegistry() { DestroyInOrder(ClassList); }

ClassRecord* ClassRegistry::RegisterClass(UserObjectFactory UserClass,
                                          std::u16string_view RegisterExtensionAs,
                                          std::u16string_view NatApiClassName) {
  auto record = std::make_unique<ClassRecord>();
  record->UserClass = UserClass;
  record->RegisterExtensionAs = RegisterExtensionAs;
  record->NatApiClassName = NatApiClassName;
  // Taken after the record has moved into the list. It stays valid while further classes are
  // registered, so methods and properties can be added through it at any time.
  ClassRecord* added = AppendOne(ClassList, std::move(record)).get();
  ClassCount = static_cast<int32_t>(ClassList.size());
  // The separator goes in only when there is text already, so registering A and then B gives A|B,
  // with no bar at either end.
  if (!ClassNamesText.empty()) ClassNamesText += u'|';
  ClassNamesText += NatApiClassName;
  return added;
}
