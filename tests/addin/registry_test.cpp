/*
 * Checks what registration stores: classes, their methods and properties, and the default values
 * of parameters. The tests fill a registry through its Add functions and then read the records
 * directly, without creating a user object or calling a routine. They also pin down the memory
 * side, with lists that grow by one entry at a time and records that are released in a fixed
 * order. Most use the global registry, which the fixture starts and stops around each test; the
 * rest build their own lists.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "addin/alloc_hooks.h"
#include "addin/v8napi.h"

namespace {

// Supplies a factory to register. No object of it is made here, so it needs no behaviour.
class Plain : public UserObject {};

// These three serve as addresses with the right signatures; the tests compare the stored pointers
// and do not call them.
bool AFunc(UserObject*, V8Variant*, V8Variant*, int32_t, HostConnection*&) { return true; }
bool AProc(UserObject*, V8Variant*, int32_t, HostConnection*&) { return true; }
bool AProp(UserObject*, V8Variant*, bool, HostConnection*&) { return true; }

// A variant that is all zero but for what `fill` sets.
V8Variant Var(const std::function<void(V8Variant&)>& fill) {
  V8Variant v;
  std::memset(static_cast<void*>(&v), 0, sizeof v);
  fill(v);
  return v;
}

// Compares every byte, so an entry matches only if the adder cleared the fields and padding it did
// not set.
bool SameBytes(const V8Variant& a, const V8Variant& b) {
  return std::memcmp(&a, &b, sizeof(V8Variant)) == 0;
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { StartHostInterface(); }
  void TearDown() override { StopHostInterface(); }
};

TEST_F(Registry, ClassNamesTextJoinsNamesWithoutLeadingSeparator) {
  // The separator depends on the text so far, not on the number of names. After an empty first
  // name the text is still empty, so "B" follows without a bar; after "A" an empty name gives
  // "A|", and "B" then makes "A||B".
  struct Case {
    std::vector<std::u16string> names;
    std::u16string text;
  } cases[] = {
      {{u"TMyClass"}, u"TMyClass"},
      {{u"A", u"B"}, u"A|B"},
      {{u"", u"B"}, u"B"},
      {{u"A", u"", u"B"}, u"A||B"},
      {{}, u""},
  };
  for (const auto& c : cases) {
    StartHostInterface();  // a fresh, empty registry
    EXPECT_EQ(ClassNamesText, u"");
    for (const auto& n : c.names) ClassRegList->RegisterClass(&NewUserObject<Plain>, u"Ext", n);
    EXPECT_EQ(ClassNamesText, c.text);
    EXPECT_EQ(std::u16string(GetClassNames()), c.text);
    // Empty names count as classes too: the names "" and "B" give the text "B" but a count of 2.
    EXPECT_EQ(ClassRegList->ClassCount, static_cast<int32_t>(c.names.size()));
  }
}

TEST_F(Registry, RecordsCopyNamesAndNumberEntriesInOrderOfAddition) {
  std::u16string ext = u"Ext", name = u"TName";
  ClassRecord* cls = ClassRegList->RegisterClass(&NewUserObject<Plain>, ext, name);
  ext[0] = name[0] = u'X';  // the records hold their own copies
  EXPECT_EQ(cls->UserClass, &NewUserObject<Plain>);
  EXPECT_EQ(cls->RegisterExtensionAs, u"Ext");
  EXPECT_EQ(cls->NatApiClassName, u"TName");
  EXPECT_EQ(cls->MethCount, 0);
  EXPECT_EQ(cls->PropCount, 0);

  MethodRecord* f = cls->AddFunc(u"F", u"Ф", &AFunc, 5);
  MethodRecord* p = cls->AddProc(u"P", u"П", &AProc, 2);
  // The general adder takes the kind as a flag and the routine as an untyped pointer, hence the
  // cast. Its record must look just like one made by AddFunc.
  MethodRecord* m = cls->AddMethod(u"M", u"М", true, reinterpret_cast<AnyRoutine>(&AFunc), 0);
  cls->AddProp(u"R", u"Р", true, false, &AProp);
  cls->AddProp(u"W", u"З", false, true, nullptr);

  struct {
    MethodRecord* reg;
    const char16_t *name, *loc;
    bool isFunction;
    int32_t params;
    AnyRoutine execute;
  } methods[] = {
      {f, u"F", u"Ф", true, 5, reinterpret_cast<AnyRoutine>(&AFunc)},
      {p, u"P", u"П", false, 2, reinterpret_cast<AnyRoutine>(&AProc)},
      {m, u"M", u"М", true, 0, reinterpret_cast<AnyRoutine>(&AFunc)},
  };
  ASSERT_EQ(cls->MethCount, 3);
  ASSERT_EQ(cls->MethList.size(), 3u);
  for (size_t i = 0; i < std::size(methods); ++i) {
    const auto& want = methods[i];
    // The pointer returned by an adder is the list's own entry. The list holds pointers to its
    // records, so growing it for later methods does not move the earlier ones.
    EXPECT_EQ(cls->MethList[i].get(), want.reg) << i;
    EXPECT_EQ(want.reg->MethName, want.name);
    EXPECT_EQ(want.reg->MethNameLoc, want.loc);
    EXPECT_EQ(want.reg->IsFunction, want.isFunction);
    EXPECT_EQ(want.reg->ParamCount, want.params);
    EXPECT_EQ(want.reg->Execute, want.execute);
    // A method without defaults still has a list, only an empty one, so defaults can be added
    // without a null check.
    ASSERT_NE(want.reg->DefParams, nullptr);
    EXPECT_EQ(want.reg->DefParams->ValueCount, 0);
    EXPECT_TRUE(want.reg->DefParams->Values.empty());
  }
  ASSERT_EQ(cls->PropCount, 2);
  ASSERT_EQ(cls->PropList.size(), 2u);
  const PropertyRecord& r = *cls->PropList[0];
  const PropertyRecord& w = *cls->PropList[1];
  EXPECT_EQ(r.PropName, u"R");
  EXPECT_EQ(r.PropNameLoc, u"Р");
  EXPECT_TRUE(r.IsReadable);
  EXPECT_FALSE(r.IsWritable);
  EXPECT_EQ(r.PropGetSet, &AProp);
  EXPECT_EQ(w.PropName, u"W");
  EXPECT_FALSE(w.IsReadable);
  EXPECT_TRUE(w.IsWritable);
  EXPECT_EQ(w.PropGetSet, nullptr);
}

TEST_F(Registry, EveryListGrowsByExactlyOne) {
  MethodRecord* meth = nullptr;
  ClassRecord* cls = nullptr;
  for (int i = 1; i <= 5; ++i) {
    cls = ClassRegList->RegisterClass(&NewUserObject<Plain>, u"E", u"C");
    meth = cls->AddFunc(u"F", u"Ф", &AFunc, 0);
    meth->DefParams->AddInt(i, 1);
    // Capacity is checked, not just size: a vector that doubles would already have room for 4 at
    // the third class.
    EXPECT_EQ(ClassRegList->ClassList.capacity(), static_cast<size_t>(i));
  }
  for (int i = 1; i <= 5; ++i) {
    cls->AddProc(u"P", u"П", &AProc, 0);
    cls->AddProp(u"R", u"Р", true, true, &AProp);
    meth->DefParams->AddBool(true, 1);
    // One more than the loop count, because the last class already has the function from the first
    // loop. The defaults of that function likewise start with one entry; the properties start from
    // none.
    EXPECT_EQ(cls->MethList.capacity(), static_cast<size_t>(i + 1));
    EXPECT_EQ(cls->PropList.capacity(), static_cast<size_t>(i));
    EXPECT_EQ(meth->DefParams->Values.capacity(), static_cast<size_t>(i + 1));
    EXPECT_EQ(meth->DefParams->ValueCount, i + 1);
  }
}

TEST_F(Registry, TypedAddersStoreZeroedEntriesWithTheParameterNumberLessOne) {
  // Static, so the lambdas below can name both arrays without capturing them. The entries keep
  // these very pointers, which the byte comparison checks.
  static const char16_t five[] = u"fünf!";
  static const char abc[] = "abc";
  // num is the expected stored number, one less than the one passed in: 4 gives 3, and 0 is not
  // refused but gives -1. Each expected variant sets just its type and value, and a null string
  // has a type but neither pointer nor length.
  struct Case {
    const char* what;
    std::function<void(DefaultParams&)> add;
    int32_t num;
    V8Variant value;
  } cases[] = {
      {"AddInt(7, 1)", [](DefaultParams& l) { l.AddInt(7, 1); }, 0,
       Var([](V8Variant& v) { v.vt = 3, v.lVal = 7; })},
      {"AddInt(7, 0)", [](DefaultParams& l) { l.AddInt(7, 0); }, -1,
       Var([](V8Variant& v) { v.vt = 3, v.lVal = 7; })},
      {"AddDouble(-2.5, 2)", [](DefaultParams& l) { l.AddDouble(-2.5, 2); }, 1,
       Var([](V8Variant& v) { v.vt = 5, v.dblVal = -2.5; })},
      {"AddBool(true, 3)", [](DefaultParams& l) { l.AddBool(true, 3); }, 2,
       Var([](V8Variant& v) { v.vt = 11, v.bVal = 1; })},
      {"AddBool(false, 3)", [](DefaultParams& l) { l.AddBool(false, 3); }, 2,
       Var([](V8Variant& v) { v.vt = 11; })},
      {"AddDate(45000.5, 1)", [](DefaultParams& l) { l.AddDate(45000.5, 1); }, 0,
       Var([](V8Variant& v) { v.vt = 6, v.date = 45000.5; })},
      {"AddWString(five, 4)", [](DefaultParams& l) { l.AddWString(five, 4); }, 3,
       Var([](V8Variant& v) {
         // The length is in characters without the terminator, 5 for this text. The const_cast is
         // needed because the variant's pointer field is not const.
         v.vt = 22, v.pwstrVal = const_cast<char16_t*>(five), v.wstrLen = 5;
       })},
      {"AddWString(nil, 1)", [](DefaultParams& l) { l.AddWString(nullptr, 1); }, 0,
       Var([](V8Variant& v) { v.vt = 22; })},
      {"AddAString(abc, 2)", [](DefaultParams& l) { l.AddAString(abc, 2); }, 1,
       Var([](V8Variant& v) { v.vt = 8, v.pstrVal = const_cast<char*>(abc), v.strLen = 3; })},
      {"AddAString(nil, 1)", [](DefaultParams& l) { l.AddAString(nullptr, 1); }, 0,
       Var([](V8Variant& v) { v.vt = 8; })},
  };
  for (const auto& c : cases) {
    DefaultParams list;
    // Parameter 9 is stored as 8. Starting with one entry also makes each adder grow the list, and
    // so move what is in it.
    list.AddInt(99, 9);  // an earlier entry stays as it was
    c.add(list);
    ASSERT_EQ(list.ValueCount, 2) << c.what;
    ASSERT_EQ(list.Values.size(), 2u) << c.what;
    EXPECT_EQ(list.Values[1].Num, c.num) << c.what;
    EXPECT_TRUE(SameBytes(list.Values[1].Value, c.value)) << c.what;
    // Entries are held by value and move when the list grows, so TempParam has to point into the
    // current storage, at the newest entry.
    EXPECT_EQ(list.TempParam, &list.Values[1].Value) << c.what;
    EXPECT_EQ(list.Values[0].Num, 8) << c.what;
    EXPECT_EQ(list.Values[0].Value.lVal, 99) << c.what;
  }
}

TEST_F(Registry, AddParamAppendsAnAllZeroEntryAndDuplicatesStayBesideEachOther) {
  DefaultParams list;
  V8Variant* v = list.AddParam(5);
  ASSERT_EQ(list.ValueCount, 1);
  // The returned pointer leads into the list's storage. The next add may move it, so v is not used
  // after this block.
  EXPECT_EQ(v, &list.Values[0].Value);
  EXPECT_EQ(list.Values[0].Num, 4);
  EXPECT_TRUE(SameBytes(*v, Var([](V8Variant&) {})));

  list.AddBool(true, 2);
  // A second default for the same parameter neither replaces nor rejects the first; both are kept
  // in the order they were added.
  list.AddBool(false, 2);
  ASSERT_EQ(list.ValueCount, 3);
  EXPECT_EQ(list.Values[1].Num, 1);
  EXPECT_EQ(list.Values[1].Value.bVal, 1);
  EXPECT_EQ(list.Values[2].Num, 1);
  EXPECT_EQ(list.Values[2].Value.bVal, 0);
}

TEST_F(Registry, DestroysClassesInOrderAndPropertiesBeforeMethods) {
  // A registry of its own, apart from the global one, so that the test decides when it is
  // destroyed.
  auto* list = new ClassRegistry;
  std::vector<const void*> expected;  // in the order they must be released
  for (int c = 0; c < 2; ++c) {
    ClassRecord* cls = list->RegisterClass(&NewUserObject<Plain>, u"E", u"C");
    MethodRecord* m0 = cls->AddFunc(u"F0", u"Ф0", &AFunc, 1);
    MethodRecord* m1 = cls->AddProc(u"P1", u"П1", &AProc, 1);
    m0->DefParams->AddInt(1, 1);
    cls->AddProp(u"R0", u"Р0", true, true, &AProp);
    cls->AddProp(u"R1", u"Р1", true, true, &AProp);
    // Collected while everything is alive. Within a class the properties go first, then for each
    // method its default values, the list that held them and the method itself, and the class
    // record last. m1 has no defaults, so there is no storage to list for it.
    expected.insert(expected.end(),
                    {cls->PropList[0].get(), cls->PropList[1].get(), m0->DefParams->Values.data(),
                     m0->DefParams.get(), m0, m1->DefParams.get(), m1, cls});
  }
  alloc_hooks::StartRecordingFrees();
  delete list;
  const std::vector<const void*> freed = alloc_hooks::StopRecordingFrees();
  // Starts below zero so that the first record may also be the very first block freed.
  ptrdiff_t previous = -1;
  for (size_t i = 0; i < expected.size(); ++i) {
    // Other blocks, such as the storage of the lists, may be freed in between; only the relative
    // order of the collected addresses matters.
    const auto at = std::find(freed.begin(), freed.end(), expected[i]);
    ASSERT_NE(at, freed.end()) << "record " << i << " not released";
    EXPECT_GT(at - freed.begin(), previous) << "record " << i << " released out of order";
    previous = at - freed.begin();
  }
}

}  // namespace
