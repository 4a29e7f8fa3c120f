// The add-in boundary seen from the host: the test-only add-in, loaded as a file, driven only
// through its exports and the tables its records point to, with the host's calling convention
// (on Linux: through the component's virtual functions). Its class TTestClass has methods Echo,
// Bump, Fail, ParamCount, Alias, Counter and SetCounter, and, like every class of the host
// interface, no properties and no default values; TSecondClass has nothing.
#include <cstring>

#include "abi/host_fixture.h"

namespace dorvex::abi_test {
namespace {

using hk::Record;
using hk::Variant;

// Texts are compared as UTF-8 std::string, so a failed expectation prints readable words instead
// of char16_t codes.
std::string U8(const char16_t* text) { return hk::ToUtf8(hk::Text(text)); }
std::string U8(const std::u16string& text) { return hk::ToUtf8(text); }

// A non-null pointer that is never dereferenced. Tests put it in an output variable before a call,
// so "left alone" can be told from "set to null".
Record* const kUntouched = reinterpret_cast<Record*>(static_cast<uintptr_t>(0x5A5A5A50u));
// Variants are filled with this byte before a call. If VariantIsFilled still holds afterwards, a
// refused call wrote nothing; being non-zero, the pattern also shows up a variant that was merely
// cleared.
constexpr unsigned char kFill = 0xA5;

enum Method {
  kEcho = 0,
  kBump = 1,
  kFail = 2,
  kParamCount = 3,
  kAlias = 4,
  kCounter = 5,
  kSetCounter = 6,
  kMethods = 7
};

// The table interface `which` of a record points at.
void* TableOf(Record* r, int which) { return *static_cast<void**>(hk::Interface(r, which)); }

class TestAddinTest : public HostTest {
 protected:
  TestAddinTest() : HostTest(DORVEX_TEST_ADDIN_PATH) {}

  int32_t Counter(Record* r) {
    Variant v;
    hk::VariantFill(&v, kFill);
    EXPECT_EQ(1, hk::CallAsFunc(r, kCounter, &v, nullptr, 0));
    EXPECT_EQ(hk::kVtI4, hk::TypeOf(v));
    return v.lVal;
  }

  // Calls Echo as the host would, with one parameter and an empty result. TakeHostText reads the
  // returned text and gives its block back, so callers can still expect mm_.live to be 0
  // afterwards.
  std::u16string Echo(Record* r, const char16_t* text) {
    Variant param, ret;
    hk::VariantSetText(&param, text);
    hk::VariantEmpty(&ret);
    EXPECT_EQ(1, hk::CallAsFunc(r, kEcho, &ret, &param, 1));
    return TakeHostText(static_cast<const char16_t*>(ret.str.ptr));
  }
};

// ---- the library and its exports ----------------------------------------------------------

TEST_F(TestAddinTest, ExportsAreFoundByNameAndByOrdinal) {
  EXPECT_TRUE(hk::ModuleContains(&module_, reinterpret_cast<void*>(module_.GetClassObject)));
#if defined(_WIN32)
  EXPECT_EQ(reinterpret_cast<void*>(module_.GetClassObject), hk::ModuleOrdinal(&module_, 1));
  EXPECT_EQ(reinterpret_cast<void*>(module_.GetClassNames), hk::ModuleOrdinal(&module_, 2));
  EXPECT_EQ(reinterpret_cast<void*>(module_.DestroyObject), hk::ModuleOrdinal(&module_, 3));
  EXPECT_EQ(nullptr, hk::ModuleOrdinal(&module_, 4));
  // Nothing besides the three, and no decorated names.
  for (const char* name : {"StartHostInterface", "_ZN6dorvex5addin18StartHostInterfaceEv",
                           "RegisterClass", "_GetClassObject", "GetClassObject@8", "DllMain"}) {
    EXPECT_EQ(nullptr, hk::ModuleSymbol(&module_, name)) << name;
  }
#else
  // The two entry points a Linux host looks for besides the three.
  ASSERT_NE(nullptr, module_.SetPlatformCapabilities);
  ASSERT_NE(nullptr, module_.GetAttachType);
  EXPECT_TRUE(hk::ModuleContains(&module_, reinterpret_cast<void*>(module_.GetAttachType)));
  EXPECT_TRUE(
      hk::ModuleContains(&module_, reinterpret_cast<void*>(module_.SetPlatformCapabilities)));
  EXPECT_EQ(3, module_.GetAttachType()) << "runs in the host's process or isolated";
  EXPECT_EQ(1, module_.SetPlatformCapabilities(3)) << "needs the first level only";
  // Nothing else: not the library's own names, not its C++ run time's (an exported operator
  // new or typeinfo would bind to the host's), not its stand-ins for newer glibc calls. The
  // C library (or a sanitizer's run time) may have some of these: not the add-in.
  for (const char* name :
       {"_ZN6dorvex5addin18StartHostInterfaceEv", "_ZTVN6dorvex5addin12_GLOBAL__N_16RecordE",
        "_ZTI16UserLanguageBase", "_Znwm", "_ZdlPv", "__cxa_throw", "__gxx_personality_v0",
        "__wrap_pthread_once", "__libc_single_threaded", "_dl_find_object", "arc4random",
        "getentropy", "pthread_once"}) {
    EXPECT_FALSE(hk::ModuleContains(&module_, hk::ModuleSymbol(&module_, name))) << name;
  }
#endif
}

TEST_F(TestAddinTest, ClassNamesAreTheLibrarysOwnTextAndSurviveAReload) {
  const char16_t* names = module_.GetClassNames();
  ASSERT_NE(nullptr, names);
  // The names form one text with "|" between them and none after the last.
  EXPECT_EQ("TTestClass|TSecondClass", U8(names));
  EXPECT_EQ(names, module_.GetClassNames()) << "the same text every time, not a copy";

  // Unloading runs the shutdown, loading the start-up again: the classes once, not twice.
  hk::ModuleFree(&module_);
  // From here on the earlier names pointer must not be read: its text belonged to the library just
  // unloaded. The next check therefore asks the new copy for its names.
  ASSERT_TRUE(hk::ModuleLoad(&module_, path_.c_str())) << module_.error;
  EXPECT_EQ("TTestClass|TSecondClass", U8(module_.GetClassNames()));
  // Creating an object shows that the class itself was registered again, not only that the text of
  // names was rebuilt.
  EXPECT_NE(nullptr, Create(u"TTestClass"));
}

// ---- creating and destroying records --------------------------------------------------------

TEST_F(TestAddinTest, GetClassObjectTakesTheExactWholeNameOnly) {
  struct Case {
    const char16_t* name;
    int32_t result;
  };
  // The refused names differ from a real one by case, by a cut or added letter, or by a space at
  // either end. The entries with "|" catch a lookup that only searches the joined text, because
  // "TTestClass|TSecondClass" is exactly what GetClassNames returns.
  const Case cases[] = {{u"TTestClass", 1},   {u"TSecondClass", 1},
                        {u"ttestclass", 0},   {u"TTESTCLASS", 0},
                        {u"tTestClass", 0},   {u"TTest", 0},
                        {u"TTestClass ", 0},  {u" TTestClass", 0},
                        {u"TTestClassX", 0},  {u"", 0},
                        {nullptr, 0},         {u"TTestClass|TSecondClass", 0},
                        {u"TSecondClass|", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name == nullptr ? std::string("(null)") : U8(c.name));
    Record* r = kUntouched;
    ASSERT_EQ(c.result, module_.GetClassObject(c.name, &r));
    if (c.result == 1) {
      ASSERT_NE(kUntouched, r);
      ASSERT_NE(nullptr, r);
      // The export is called directly here instead of through Create, so the record is added to
      // the fixture's list by hand.
      records_.push_back(r);
    } else {
      EXPECT_EQ(kUntouched, r) << "a refused name must leave the host's variable alone";
    }
  }
}

#if defined(_WIN32)
TEST_F(TestAddinTest, RecordHasThreeInterfacesOverOneObject) {
  Record* r = Create(u"TTestClass");
  ASSERT_NE(nullptr, r);
  // Words 0 to 2 hold the table pointers, word 3 stays null, and words 4 to 6 repeat the same
  // object pointer, one for each interface.
  void* object = r->word[4];
  ASSERT_NE(nullptr, object);
  EXPECT_EQ(nullptr, r->word[3]) << "Reserved";
  EXPECT_EQ(object, r->word[5]);
  EXPECT_EQ(object, r->word[6]);
  EXPECT_FALSE(hk::ModuleContains(&module_, object)) << "the user object lives on the heap";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(nullptr, r->word[i]);
    EXPECT_TRUE(hk::ModuleContains(&module_, r->word[i])) << "tables are the library's own";
    // Code entered through any interface finds the object at the same distance. Interface i starts
    // at word i, so its fifth word is word i + 4: 4, 5 and 6 for the three interfaces. This is why
    // the object pointer is stored three times.
    EXPECT_EQ(object, static_cast<void**>(hk::Interface(r, i))[4]) << "object 4 words on";
  }
  EXPECT_NE(r->word[0], r->word[1]);
  EXPECT_NE(r->word[1], r->word[2]);
  EXPECT_NE(r->word[0], r->word[2]);
  // Every entry the host may call is code of the library, destructor positions included.
  const int entries[3] = {4, 16, 1};
  for (int which = 0; which < 3; ++which) {
    // Destructor positions come on top of the operations, so the bound is their sum; for table 1
    // that is 16 + HOSTKIT_DTOR_SLOTS. An entry pointing outside the library would send a host
    // call into foreign code.
    for (int index = 0; index < entries[which] + HOSTKIT_DTOR_SLOTS; ++index) {
      SCOPED_TRACE(testing::Message() << "table " << which << " entry " << index);
      EXPECT_TRUE(hk::ModuleContains(&module_, hk::TableEntry(r, which, index)));
    }
  }
  // Right after creation the object has neither memory manager nor connection: a failing
  // routine cannot be reported, names cannot be copied.
  EXPECT_EQ(nullptr, hk::GetMethodName(r, kEcho, 0));
  Variant ret;
  hk::VariantEmpty(&ret);
  EXPECT_EQ(0, hk::CallAsFunc(r, kFail, &ret, nullptr, 0));
  EXPECT_TRUE(hk::ConnectionCalls(&conn_).empty());
}
#else
// The component is a C++ object with the host's four interfaces at +0, +8, +16 and +24; the
// host finds the fourth with dynamic_cast. Each points at a table of the library's that starts
// with the two destructor entries; the kit's virtual calls reach operation k at entry k + 1,
// so every other test here fails against a table laid out otherwise.
TEST_F(TestAddinTest, ComponentHasFourInterfacesOverOneObject) {
  Record* r = Create(u"TTestClass");
  ASSERT_NE(nullptr, r);
  EXPECT_FALSE(hk::ModuleContains(&module_, r)) << "the object lives on the heap";
  const char* object = reinterpret_cast<const char*>(r);
  const int entries[hk::kInterfaces] = {4, 16, 1, 1};
  for (int which = 0; which < hk::kInterfaces; ++which) {
    SCOPED_TRACE(testing::Message() << "interface " << which);
    // With 8-byte pointers, each interface takes one table pointer, so interface 3 must begin at
    // byte 24. A data member or another base placed between them would shift it and break the
    // host's calls.
    ASSERT_EQ(object + 8 * which, hk::Interface(r, which));
    EXPECT_TRUE(hk::ModuleContains(&module_, TableOf(r, which))) << "tables are the library's own";
    // Each table is compared with those before it, which covers all six pairs of the four
    // interfaces.
    for (int other = 0; other < which; ++other) EXPECT_NE(TableOf(r, other), TableOf(r, which));
    for (int index = 0; index < entries[which] + HOSTKIT_DTOR_SLOTS; ++index) {
      SCOPED_TRACE(testing::Message() << "entry " << index);
      EXPECT_TRUE(hk::ModuleContains(&module_, hk::TableEntry(r, which, index)));
    }
  }
  // A null language code must be accepted just like a real one.
  EXPECT_TRUE(hk::SetUserInterfaceLanguageCode(r, u"ru"));
  EXPECT_TRUE(hk::SetUserInterfaceLanguageCode(r, nullptr));
  // Right after creation the object has neither memory manager nor connection: a failing
  // routine cannot be reported, names cannot be copied.
  EXPECT_EQ(nullptr, hk::GetMethodName(r, kEcho, 0));
  Variant ret;
  hk::VariantEmpty(&ret);
  EXPECT_EQ(0, hk::CallAsFunc(r, kFail, &ret, nullptr, 0));
  EXPECT_TRUE(hk::ConnectionCalls(&conn_).empty());
}

// Every host `long` is 8 bytes: results come back with all 64 bits (-1 as a 64-bit -1), and
// arguments are taken whole (a number 2^32 past a method is no method).
TEST_F(TestAddinTest, LongsCarryAll64Bits) {
  Record* r = Attached(u"TTestClass");
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(~uint64_t{0}, static_cast<uint64_t>(hk::FindMethod(r, u"NoSuchMethod")));
  EXPECT_EQ(~uint64_t{0}, static_cast<uint64_t>(hk::FindProp(r, u"NoSuchProperty")));
  EXPECT_EQ(uint64_t{kMethods}, static_cast<uint64_t>(hk::GetNMethods(r)));
  EXPECT_EQ(uint64_t{2000}, static_cast<uint64_t>(hk::GetInfo(r)));
  const long kHigh = long{1} << 32;
  for (long high : {kHigh, -kHigh}) {
    SCOPED_TRACE(high);
    EXPECT_EQ(0, hk::GetNParams(r, kParamCount + high));
    EXPECT_EQ(0, hk::HasRetVal(r, kEcho + high));
    EXPECT_EQ(nullptr, hk::GetMethodName(r, kEcho + high, 0));
    EXPECT_EQ(0, hk::IsPropReadable(r, 0 + high));
  }
  Variant v;
  hk::VariantFill(&v, kFill);
  EXPECT_EQ(0, hk::GetParamDefValue(r, kParamCount, 1 + kHigh, &v));
  EXPECT_TRUE(hk::VariantIsFilled(v, kFill));
  // The error code of a report is the 32-bit E_FAIL, sign-extended.
  Variant ret;
  hk::VariantEmpty(&ret);
  EXPECT_EQ(0, hk::CallAsFunc(r, kFail, &ret, nullptr, 0));
  const auto errors = hk::ConnectionCallsOf(&conn_, hk::CallKind::kAddError);
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(uint64_t{0xFFFFFFFF80004005u}, static_cast<uint64_t>(errors[0].scode));
  // Names are asked for in bytes, all 64 bits of them: "Echo" and its terminator.
  EXPECT_EQ("Echo", U8(TakeHostText(hk::GetMethodName(r, kEcho, 0))));
  EXPECT_EQ(uint64_t{10}, mm_.last_alloc_bytes);
}
#endif

TEST_F(TestAddinTest, RecordsAreIndependentAndShareTheTables) {
  Record* a = Attached(u"TTestClass");
  Record* b = Attached(u"TTestClass");
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_NE(a, b);
#if defined(_WIN32)
  EXPECT_NE(a->word[4], b->word[4]);
#endif
  // Tables belong to the class of component, not to one object, so destroying a record must leave
  // them usable for the others.
  for (int i = 0; i < hk::kInterfaces; ++i) EXPECT_EQ(TableOf(a, i), TableOf(b, i));
  EXPECT_EQ(1, hk::CallAsProc(a, kBump, nullptr, 0));
  EXPECT_EQ(1, hk::CallAsProc(a, kBump, nullptr, 0));
  EXPECT_EQ(2, Counter(a));
  EXPECT_EQ(0, Counter(b));
  // Destroying a while b is in use shows that no state goes away with the first object: b still
  // echoes, and its counter still starts from 0.
  Destroy(a);
  EXPECT_EQ("still here", U8(Echo(b, u"still here")));
  EXPECT_EQ(1, hk::CallAsProc(b, kBump, nullptr, 0));
  EXPECT_EQ(1, Counter(b));
}

TEST_F(TestAddinTest, DestroyObjectAlwaysAnswersZero) {
  Record* none = nullptr;
  // Two kinds of nothing are accepted: a variable that holds null, and below it no variable at
  // all.
  EXPECT_EQ(0, module_.DestroyObject(&none));
  EXPECT_EQ(nullptr, none);
  EXPECT_EQ(0, module_.DestroyObject(nullptr));
  Record* r = Attached(u"TTestClass");
  ASSERT_NE(nullptr, r);
  Destroy(r);  // checks 0 and the host's pointer left as it was
  // Destroying gives back no host memory it does not own and calls nothing on the connection.
  EXPECT_TRUE(hk::ConnectionCalls(&conn_).empty());
  EXPECT_EQ(0u, mm_.live);
}

TEST_F(TestAddinTest, SecondClassHasNothingButItsExtension) {
  Record* r = Attached(u"TSecondClass");
  ASSERT_NE(nullptr, r);
  char16_t* ext = nullptr;
  EXPECT_EQ(1, hk::RegisterExtensionAs(r, &ext));
  EXPECT_EQ("SecondExtension", U8(TakeHostText(ext)));
  EXPECT_EQ(0, hk::GetNMethods(r));
  EXPECT_EQ(0, hk::GetNProps(r));
  EXPECT_EQ(-1, hk::FindMethod(r, u"Echo"));
  EXPECT_EQ(-1, hk::FindProp(r, u"Counter"));
  // For a class without methods, number 0 is already one past the end, so the range check must use
  // the class's own count.
  EXPECT_EQ(nullptr, hk::GetMethodName(r, 0, 0));
  EXPECT_EQ(0, hk::GetNParams(r, 0));
  EXPECT_EQ(0, hk::CallAsProc(r, 0, nullptr, 0));
}

// ---- lifecycle ----------------------------------------------------------------------------

TEST_F(TestAddinTest, NamesBeforeTheMemoryManagerAreNull) {
  Record* r = Create(u"TTestClass");
  ASSERT_NE(nullptr, r);
  char16_t* ext = reinterpret_cast<char16_t*>(kUntouched);
  EXPECT_EQ(1, hk::RegisterExtensionAs(r, &ext)) << "true even without memory";
  EXPECT_EQ(nullptr, ext);
  EXPECT_EQ(nullptr, hk::GetMethodName(r, kEcho, 0));
  EXPECT_EQ(nullptr, hk::GetMethodName(r, kEcho, 1));
  EXPECT_EQ(nullptr, hk::GetPropName(r, 0, 0));
  // Counting and finding need no host memory.
  EXPECT_EQ(kMethods, hk::GetNMethods(r));
  EXPECT_EQ(kBump, hk::FindMethod(r, u"Bump"));

  EXPECT_EQ(1, hk::SetMemManager(r, &mm_));
  EXPECT_EQ(1, hk::RegisterExtensionAs(r, &ext));
  EXPECT_EQ("TestExtension", U8(TakeHostText(ext)));
  EXPECT_EQ("Echo", U8(TakeHostText(hk::GetMethodName(r, kEcho, 0))));
  EXPECT_EQ(0u, mm_.live);
}

TEST_F(TestAddinTest, LifecycleOperations) {
  Record* r = Create(u"TTestClass");
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(1, hk::SetMemManager(r, &mm_));
  EXPECT_EQ(1, hk::Init(r, &conn_));
  EXPECT_EQ(2000, hk::GetInfo(r));
  hk::SetLocale(r, u"ru_RU");
  hk::SetLocale(r, u"en_US");
  // SetLocale gives no answer to check, so the unchanged GetInfo below stands as the sign that the
  // object still works, even after a null locale.
  hk::SetLocale(r, nullptr);
  EXPECT_EQ(2000, hk::GetInfo(r));

  // Done releases nothing: the object still holds the connection and the memory manager.
  hk::Done(r);
  Variant ret;
  hk::VariantEmpty(&ret);
  EXPECT_EQ(0, hk::CallAsFunc(r, kFail, &ret, nullptr, 0));
  EXPECT_EQ(1u, hk::ConnectionCount(&conn_, hk::CallKind::kAddError));
  EXPECT_EQ("Bump", U8(TakeHostText(hk::GetMethodName(r, kBump, 0))));

  // A second Init replaces the connection: the next report goes to the new one.
  hk::Connection other;
  hk::ConnectionInit(&other);
  EXPECT_EQ(1, hk::Init(r, &other));
  EXPECT_EQ(0, hk::CallAsFunc(r, kFail, &ret, nullptr, 0));
  // The count on the first connection stays at 1, so the report went to the new connection only
  // and not to both.
  EXPECT_EQ(1u, hk::ConnectionCount(&conn_, hk::CallKind::kAddError));
  EXPECT_EQ(1u, hk::ConnectionCount(&other, hk::CallKind::kAddError));
  // The record still holds this connection, so nothing added after this line may make it report an
  // error.
  hk::ConnectionDestroy(&other);
}

// ---- describing the class -------------------------------------------------------------------

TEST_F(TestAddinTest, ExtensionAndCountsAfterAttaching) {
  Record* r = Attached(u"TTestClass");
  ASSERT_NE(nullptr, r);
  char16_t* ext = nullptr;
  EXPECT_EQ(1, hk::RegisterExtensionAs(r, &ext));
  EXPECT_EQ("TestExtension", U8(TakeHostText(ext)));
  EXPECT_EQ(kMethods, hk::GetNMethods(r));
  EXPECT_EQ(0, hk::GetNProps(r));
  EXPECT_EQ(0u, mm_.live);
}

TEST_F(TestAddinTest, RefusedHostMemoryGivesNullNames) {
  Record* r = Attached(u"TTestClass");
  ASSERT_NE(nullptr, r);
  mm_.refuse = true;
  char16_t* ext = reinterpret_cast<char16_t*>(kUntouched);
  EXPECT_EQ(1, hk::RegisterExtensionAs(r, &ext));
  EXPECT_EQ(nullptr, ext);
  EXPECT_EQ(nullptr, hk::GetMethodName(r, kEcho, 0));
  EXPECT_EQ(nullptr, hk::GetMethodName(r, kBump, 1));
  EXPECT_EQ(3u, mm_.refusals);
  EXPECT_EQ(0u, mm_.live);
}

TEST_F(TestAddinTest, FindMethodIsCaseSensitiveAndTriesBothNames) {
  Record* r = Attached(u"TTestClass");
  ASSERT_NE(nullptr, r);
  struct Case {
    const char16_t* name;
    int32_t num;
  };
  const Case cases[] = {
      {u"Echo", kEcho},  // entry 0's English name wins over entry 4's localised "Echo"
      {u"Эхо", kEcho},
      {u"Bump", kBump},
      {u"Прибавить", kBump},
      {u"Fail", kFail},
      {u"Сбой", kFail},
      {u"ParamCount", kParamCount},
      {u"ЧислоПараметров", kParamCount},
      {u"Alias", kAlias},
      {u"Counter", kCounter},
      {u"Счётчик", kCounter},
      {u"SetCounter", kSetCounter},
      {u"УстановитьСчётчик", kSetCounter},
      {u"echo", -1},
      {u"ECHO", -1},
      {u"эхо", -1},
      {u"ЭХО", -1},
      {u"bump", -1},
      {u"числопараметров", -1},
      {u"счётчик", -1},
      {u"Echo ", -1},
      {u"Ech", -1},
      {u"", -1},
      {nullptr, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.num, hk::FindMethod(r, c.name)) << (c.name ? U8(c.name) : "(null)");
  }
}

// The host interface offers no properties: every property operation answers as for a class
// without any, whatever it is asked, and touches nothing.
TEST_F(TestAddinTest, ThereAreNoProperties) {
  Record* r = Attached(u"TTestClass");
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(0, hk::GetNProps(r));
  for (const char16_t* name :
       {u"Counter", u"Счётчик", u"Echo", u"", static_cast<const char16_t*>(nullptr)}) {
    EXPECT_EQ(-1, hk::FindProp(r, name)) << (name ? U8(name) : "(null)");
  }
  for (int32_t num : {-1, 0, 1, int32_t{kMethods}}) {
    SCOPED_TRACE(num);
    EXPECT_EQ(nullptr, hk::GetPropName(r, num, 0));
    EXPECT_EQ(nullptr, hk::GetPropName(r, num, 1));
    EXPECT_EQ(0, hk::IsPropReadable(r, num));
    EXPECT_EQ(0, hk::IsPropWritable(r, num));
    Variant v;
    hk::VariantFill(&v, kFill);
    EXPECT_EQ(0, hk::GetPropVal(r, num, &v));
    EXPECT_TRUE(hk::VariantIsFilled(v, kFill));
    hk::VariantSetInt(&v, 5);
    EXPECT_EQ(0, hk::SetPropVal(r, num, &v));
  }
  EXPECT_EQ(0u, mm_.allocations);
  EXPECT_TRUE(hk::ConnectionCalls(&conn_).empty());
  EXPECT_EQ(0, Counter(r));
}

TEST_F(TestAddinTest, NamesByNumberAndAlias) {
  Record* r = Attached(u"TTestClass");
  ASSERT_NE(nullptr, r);
  struct Case {
    bool method;
    int32_t num;
    int32_t alias;
    const char* name;  // null: no name
  };
  const Case cases[] = {
      {true, kEcho, 0, "Echo"},
      {true, kEcho, 1, "Эхо"},
      {true, kEcho, 2, "Эхо"},
      {true, kEcho, -1, "Эхо"},
      {true, kBump, 0, "Bump"},
      {true, kBump, 1, "Прибавить"},
      {true, kFail, 0, "Fail"},
      {true, kFail, 1, "Сбой"},
      {true, kParamCount, 0, "ParamCount"},
      {true, kParamCount, 1, "ЧислоПараметров"},
      {true, kAlias, 0, "Alias"},
      {true, kAlias, 1, "Echo"},
      {true, kCounter, 0, "Counter"},
      {true, kCounter, 1, "Счётчик"},
      {true, kSetCounter, 0, "SetCounter"},
      {true, kSetCounter, 1, "УстановитьСчётчик"},
      {true, -1, 0, nullptr},
      {true, -1, 1, nullptr},
      {true, kMethods, 0, nullptr},
      {true, kMethods, 1, nullptr},
      {false, 0, 0, nullptr},
      {false, 0, 1, nullptr},
      {false, -1, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.method ? "method " : "property ") << c.num << " alias " << c.alias);
    const uint32_t before = mm_.allocations;
    const char16_t* got =
        c.method ? hk::GetMethodName(r, c.num, c.alias) : hk::GetPropName(r, c.num, c.alias);
    if (c.name == nullptr) {
      EXPECT_EQ(nullptr, got);
      EXPECT_EQ(before, mm_.allocations) << "nothing allocated for a number out of range";
    } else {
      EXPECT_EQ(c.name, U8(TakeHostText(got)));
    }
  }
  EXPECT_EQ(0u, mm_.live);
}

TEST_F(TestAddinTest, MethodAndPropertyFlags) {
  Record* r = Attached(u"TTestClass");
  ASSERT_NE(nullptr, r);
  struct MethodCase {
    int32_t num;
    int32_t params;
    uint8_t has_ret;
  };
  const MethodCase methods[] = {
      {kEcho, 1, 1},    {kBump, 0, 0},       {kFail, 0, 1}, {kParamCount, 3, 1}, {kAlias, 0, 0},
      {kCounter, 0, 1}, {kSetCounter, 1, 0}, {-1, 0, 0},    {kMethods, 0, 0},    {1000, 0, 0}};
  for (const MethodCase& c : methods) {
    EXPECT_EQ(c.params, hk::GetNParams(r, c.num)) << "method " << c.num;
    EXPECT_EQ(c.has_ret, hk::HasRetVal(r, c.num)) << "method " << c.num;
  }
  struct PropCase {
    int32_t num;
    uint8_t readable;
    uint8_t writable;
  };
  const PropCase props[] = {{0, 0, 0}, {1, 0, 0}, {-1, 0, 0}};
  for (const PropCase& c : props) {
    EXPECT_EQ(c.readable, hk::IsPropReadable(r, c.num)) << "property " << c.num;
    EXPECT_EQ(c.writable, hk::IsPropWritable(r, c.num)) << "property " << c.num;
  }
}

TEST_F(TestAddinTest, NoParameterHasADefault) {
  Record* r = Attached(u"TTestClass");
  ASSERT_NE(nullptr, r);
  struct Case {
    int32_t num;
    int32_t param;
  };
  const Case none[] = {{kParamCount, 0},  {kParamCount, 1}, {kParamCount, 2}, {kParamCount, 3},
                       {kParamCount, -1}, {kEcho, 0},       {kEcho, 1},       {kBump, 0},
                       {-1, 1},           {kMethods, 1},    {kMethods, 2}};
  for (const Case& c : none) {
    SCOPED_TRACE(testing::Message() << "method " << c.num << " param " << c.param);
    Variant v;
    hk::VariantFill(&v, kFill);
    EXPECT_EQ(0, hk::GetParamDefValue(r, c.num, c.param, &v));
    EXPECT_TRUE(hk::VariantIsFilled(v, kFill)) << "the variant must stay untouched";
  }
  EXPECT_EQ(0u, mm_.allocations);
}

// ---- calling --------------------------------------------------------------------------------

TEST_F(TestAddinTest, EchoReturnsTheTextInHostMemory) {
  Record* r = Attached(u"TTestClass");
  ASSERT_NE(nullptr, r);
  const char16_t* texts[] = {u"hello", u"Привет, мир", u"\U0001F600 surrogates", u""};
  for (const char16_t* text : texts) {
    SCOPED_TRACE(U8(text));
    Variant param, ret;
    hk::VariantSetText(&param, text);
    // An all-zero result holds no earlier block, so each round has nothing to give back before it
    // allocates.
    hk::VariantFill(&ret, 0);
    ASSERT_EQ(1, hk::CallAsFunc(r, kEcho, &ret, &param, 1));
    EXPECT_EQ(hk::kVtPwstr, hk::TypeOf(ret));
    // The length is in UTF-16 units, not in characters: the emoji takes a surrogate pair, so the
    // third text counts 2 + 1 + 10 = 13.
    EXPECT_EQ(hk::Text(text).size(), ret.str.len);
    EXPECT_EQ(reinterpret_cast<void**>(&ret.str.ptr), mm_.last_alloc_target)
        << "allocated straight into the result's pointer";
    EXPECT_EQ(U8(text), U8(TakeHostText(static_cast<const char16_t*>(ret.str.ptr))));
    EXPECT_EQ(U8(text), U8(hk::VariantText(param))) << "the host's parameter is not changed";
  }
  EXPECT_EQ(0u, mm_.live);
  EXPECT_TRUE(hk::ConnectionCalls(&conn_).empty());
}

TEST_F(TestAddinTest, EchoGivesBackTheBlockTheResultHeld) {
  Record* r = Attached(u"TTestClass");
  ASSERT_NE(nullptr, r);
  Variant param, ret;
  hk::VariantSetText(&param, u"new");
  hk::VariantEmpty(&ret);
  ret.vt = hk::kVtPwstr;
  // Three letters and the terminator take 4 * 2 = 8 bytes. The block comes from the host's own
  // manager, as it would when a script reuses a variable that already holds text.
  ret.str.ptr = hk::MemoryAllocate(&mm_, 8);
  std::memcpy(ret.str.ptr, u"old", 8);
  ret.str.len = 3;
  ASSERT_EQ(1, hk::CallAsFunc(r, kEcho, &ret, &param, 1));
  EXPECT_EQ(1u, mm_.frees) << "the old text goes back to the host";
  // Two blocks were allocated, "old" and "new", and one was freed, so exactly one is left. Without
  // the free, each call into a reused variable would leak its former text.
  EXPECT_EQ(1u, mm_.live);
  EXPECT_EQ(reinterpret_cast<void**>(&ret.str.ptr), mm_.last_free_target);
  EXPECT_EQ("new", U8(TakeHostText(static_cast<const char16_t*>(ret.str.ptr))));
  EXPECT_EQ(0u, mm_.live);
}

TEST_F(TestAddinTest, EchoOfANonTextOrWithoutMemory) {
  Record* r = Attached(u"TTestClass");
  ASSERT_NE(nullptr, r);
  Variant param, ret;
  hk::VariantSetInt(&param, 42);
  hk::VariantEmpty(&ret);
  ASSERT_EQ(1, hk::CallAsFunc(r, kEcho, &ret, &param, 1));
  EXPECT_EQ(hk::kVtPwstr, hk::TypeOf(ret));
  EXPECT_EQ(0u, ret.str.len);
  EXPECT_EQ("", U8(TakeHostText(static_cast<const char16_t*>(ret.str.ptr))))
      << "a number reads as empty text";

  mm_.refuse = true;
  hk::VariantSetText(&param, u"lost");
  hk::VariantEmpty(&ret);
  // The call still answers true when the host refuses memory, so the answer alone does not tell
  // that the text was lost.
  EXPECT_EQ(1, hk::CallAsFunc(r, kEcho, &ret, &param, 1));
  EXPECT_EQ(hk::kVtPwstr, hk::TypeOf(ret));
  // The length must not stay at 4, the size of "lost", next to a null pointer: a host that goes by
  // the length would read from null.
  EXPECT_EQ(0u, ret.str.len);
  EXPECT_EQ(nullptr, ret.str.ptr);
  EXPECT_EQ(0u, mm_.live);
}

TEST_F(TestAddinTest, BumpCountsAndCounterReadsAndSets) {
  Record* r = Attached(u"TTestClass");
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(0, Counter(r));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(1, hk::CallAsProc(r, kBump, nullptr, 0));
  EXPECT_EQ(3, Counter(r));
  Variant v;
  hk::VariantSetInt(&v, 41);
  EXPECT_EQ(1, hk::CallAsProc(r, kSetCounter, &v, 1));
  EXPECT_EQ(41, Counter(r));
  EXPECT_EQ(1, hk::CallAsProc(r, kBump, nullptr, 0));
  EXPECT_EQ(42, Counter(r));
  hk::VariantSetInt(&v, -7);
  EXPECT_EQ(1, hk::CallAsProc(r, kSetCounter, &v, 1));
  EXPECT_EQ(-7, Counter(r));
  EXPECT_TRUE(hk::ConnectionCalls(&conn_).empty());
}

TEST_F(TestAddinTest, FailingRoutinesAreReportedOnceAndAnswerFalse) {
  Record* r = Attached(u"TTestClass");
  ASSERT_NE(nullptr, r);
  // The method Fail, and SetCounter given a text.
  for (int which = 0; which < 2; ++which) {
    hk::ConnectionClear(&conn_);
    Variant v;
    uint8_t result;
    std::string expected;
    if (which == 0) {
      hk::VariantEmpty(&v);
      result = hk::CallAsFunc(r, kFail, &v, nullptr, 0);
      expected = "Test failure: сбой";
    } else {
      hk::VariantSetText(&v, u"5");
      result = hk::CallAsProc(r, kSetCounter, &v, 1);
      expected = "Counter takes a number";
    }
    SCOPED_TRACE(expected);
    EXPECT_EQ(0, result);
    const auto calls = hk::ConnectionCalls(&conn_);
    ASSERT_EQ(1u, calls.size()) << "exactly one call on the connection";
    const hk::ConnectionCall& c = calls.front();
    EXPECT_EQ(hk::CallKind::kAddError, c.kind);
    EXPECT_EQ(1006, c.code);
    EXPECT_EQ(U8(kErrorSource), U8(c.source));
    EXPECT_EQ(expected, U8(c.text));
    EXPECT_EQ(kEFail, c.scode);
  }
  EXPECT_EQ(0, Counter(r)) << "the refused value was not stored";
  EXPECT_EQ(0u, mm_.live);
}

TEST_F(TestAddinTest, ParameterCountIsHandedOnAsGiven) {
  Record* r = Attached(u"TTestClass");
  ASSERT_NE(nullptr, r);
  Variant params[3], ret;
  for (auto& p : params) hk::VariantEmpty(&p);
  for (int32_t count : {3, 1, 0}) {
    hk::VariantFill(&ret, kFill);
    ASSERT_EQ(1, hk::CallAsFunc(r, kParamCount, &ret, params, count));
    EXPECT_EQ(hk::kVtI4, hk::TypeOf(ret));
    EXPECT_EQ(count, ret.lVal);
  }
}

TEST_F(TestAddinTest, NothingRunsForANumberOutOfRange) {
  Record* r = Attached(u"TTestClass");
  ASSERT_NE(nullptr, r);
  Variant v, param;
  hk::VariantSetText(&param, u"x");
  for (int32_t num : {-1, int32_t{kMethods}, 99}) {
    SCOPED_TRACE(num);
    hk::VariantFill(&v, kFill);
    EXPECT_EQ(0, hk::CallAsFunc(r, num, &v, &param, 1));
    EXPECT_TRUE(hk::VariantIsFilled(v, kFill));
    EXPECT_EQ(0, hk::CallAsProc(r, num, &param, 1));
  }
  // A procedure that answers false is not a failure.
  EXPECT_EQ(0, hk::CallAsProc(r, kAlias, nullptr, 0));
  EXPECT_TRUE(hk::ConnectionCalls(&conn_).empty());
  EXPECT_EQ(0, Counter(r));
  EXPECT_EQ(0u, mm_.allocations);
}

TEST_F(TestAddinTest, CallingAMethodAsTheOtherKindIsSafe) {
  Record* r = Attached(u"TTestClass");
  ASSERT_NE(nullptr, r);
  // A procedure called as a function: refused, or run as a procedure (the result unused).
  Variant ret;
  hk::VariantEmpty(&ret);
  uint8_t as_func = hk::CallAsFunc(r, kBump, &ret, nullptr, 0);
  // Either behaviour is allowed as long as answer and effect agree: 1 with the counter raised to
  // 1, or 0 with it still at 0. Running Bump and then answering 0 would fail.
  EXPECT_EQ(as_func == 1 ? 1 : 0, Counter(r));
  // A function called as a procedure: refused, or run with a scratch result that is released.
  Variant param;
  hk::VariantSetText(&param, u"scratch");
  uint8_t as_proc = hk::CallAsProc(r, kEcho, &param, 1);
  EXPECT_LE(as_proc, 1);
  // If Echo ran, it allocated its text in a result the host never sees, so the library itself has
  // to free that block before it returns.
  EXPECT_EQ(0u, mm_.live) << "no host memory left behind";
  EXPECT_TRUE(hk::ConnectionCalls(&conn_).empty());
}

}  // namespace
}  // namespace dorvex::abi_test
