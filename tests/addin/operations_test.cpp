// The host's operations and the library's exports, called the way the host calls them: through
// the exports, the record's words and its tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "addin/alloc_hooks.h"
#include "addin/probe.h"
#include "base/text.h"
#include "support/fake_host.h"

namespace dorvex::test {
namespace {

Variant Zero() {
  Variant v;
  std::memset(static_cast<void*>(&v), 0, sizeof v);
  return v;
}

// A variant filled with a pattern, to show that an operation left it alone.
Variant Untouched() {
  Variant v;
  std::memset(static_cast<void*>(&v), 0x5A, sizeof v);
  return v;
}

bool SameBytes(const Variant& a, const Variant& b) {
  return std::memcmp(&a, &b, sizeof(Variant)) == 0;
}

std::string Named(const char16_t* name) { return name ? ToUtf8(name) : std::string("<null>"); }

class Operations : public ::testing::Test {
 protected:
  void SetUp() override {
    addin::StartHostInterface();
    addin::RegisterClass<Probe>(u"TProbe", u"ProbeExtension");
    ASSERT_EQ(GetClassObject(u"TProbe", &record), 1);
    probe = static_cast<Probe*>(addin::ComponentOf(record));
    host = HostView(record);
  }
  void TearDown() override {
    DestroyObject(&record);
    addin::StopHostInterface();
    EXPECT_EQ(Probe::live, 0);
    EXPECT_EQ(conn.strayCalls, 0);
    EXPECT_EQ(mm.unknownFrees, 0);
  }
  void Attach() {
    ASSERT_TRUE(host.SetMemManager(mm.get()));
    ASSERT_TRUE(host.Init(conn.get()));
  }
  // A text the library handed over: in host memory, taken back by the test.
  std::u16string Owned(char16_t* text) {
    if (!text) return u"<null>";
    EXPECT_TRUE(mm.live.count(text)) << "not in host memory";
    std::u16string copy(text);
    void* block = text;
    FakeMemoryManager::Free(&mm, &block);
    return copy;
  }

  ComponentInterfaces* record = nullptr;
  Probe* probe = nullptr;
  HostView host{nullptr};
  // The object keeps raw pointers to both fakes. As fixture members they outlive TearDown, and so
  // the record that is destroyed there.
  FakeMemoryManager mm;
  FakeConnection conn;
};

TEST_F(Operations, LifecycleAnswersAndWhatTheComponentIsTold) {
  EXPECT_TRUE(host.SetMemManager(mm.get()));
  EXPECT_TRUE(host.Init(conn.get()));
  EXPECT_EQ(host.GetInfo(), 2000);
  EXPECT_FALSE(probe->locale().size());

  // Init hands the connection to the component's methods; a second Init replaces it.
  Variant ret = Zero();
  EXPECT_TRUE(host.CallAsFunc(Probe::kReport, &ret, nullptr, 0));
  FakeConnection other;
  EXPECT_TRUE(host.Init(other.get()));
  EXPECT_TRUE(host.CallAsFunc(Probe::kReport, &ret, nullptr, 0));
  EXPECT_EQ(conn.Errors().size(), 1u);
  EXPECT_EQ(other.Errors().size(), 1u);
  EXPECT_TRUE(host.Init(conn.get()));

  // Done reaches the component and takes nothing away: the connection still takes reports.
  host.Done();
  EXPECT_EQ(probe->dones, 1);
  EXPECT_TRUE(host.CallAsFunc(Probe::kReport, &ret, nullptr, 0));
  EXPECT_EQ(conn.Errors().size(), 2u);

  host.SetLocale(u"ru_RU");
  EXPECT_EQ(probe->locale(), u"ru_RU");
  char16_t name[] = u"en_US";
  host.SetLocale(name);
  name[0] = u'X';  // a copy was kept
  EXPECT_EQ(probe->locale(), u"en_US");
  host.SetLocale(nullptr);
  EXPECT_EQ(probe->locale(), u"");
#if !defined(_WIN32)
  host.SetLocale(u"ru_RU");
  ASSERT_NE(host.UserLanguage(), nullptr);
  host.UserLanguage()->SetUserInterfaceLanguageCode(u"en");
  host.UserLanguage()->SetUserInterfaceLanguageCode(nullptr);
  EXPECT_EQ(probe->locale(), u"ru_RU");
#endif
  EXPECT_EQ(probe->calls, 3);  // the three reports; nothing else ran a method
  EXPECT_EQ(host.GetInfo(), 2000);
}

TEST_F(Operations, NamesAreNullUntilTheMemoryManagerArrives) {
  char16_t dummy = 0;
  char16_t* out = &dummy;
  EXPECT_TRUE(host.RegisterExtensionAs(&out));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(host.GetMethodName(Probe::kEcho, 0), nullptr);
  EXPECT_FALSE(host.RegisterExtensionAs(nullptr));

  Attach();
  EXPECT_TRUE(host.RegisterExtensionAs(&out));
  EXPECT_EQ(mm.requests.back(), 30u);
  EXPECT_EQ(Owned(out), u"ProbeExtension");

  mm.refuse = true;  // the host refuses: null again, RegisterExtensionAs still true
  out = &dummy;
  EXPECT_TRUE(host.RegisterExtensionAs(&out));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(host.GetMethodName(Probe::kEcho, 0), nullptr);
  EXPECT_EQ(mm.LiveBlocks(), 0u);
}

TEST_F(Operations, NamesByAliasAndLookUpInEitherLanguage) {
  Attach();
  const struct {
    long num, alias;
    const char16_t* name;
  } names[] = {{Probe::kEcho, 0, u"Echo"},     {Probe::kEcho, 1, u"Эхо"},
               {Probe::kOdd, 0, u"Odd"},       {Probe::kOdd, 1, u"Echo"},
               {Probe::kTouch, 2, u"Тронуть"}, {Probe::kTouch, -1, u"Тронуть"},
               {Probe::kReport, 0, u"Report"}, {Probe::kReport, 1, u"СообщитьОбОшибке"}};
  for (const auto& m : names) {
    EXPECT_EQ(Owned(host.GetMethodName(m.num, m.alias)), m.name) << m.num << "/" << m.alias;
  }

  // Case-sensitive and whole; the first row that has the name in either language.
  const struct {
    const char16_t* name;
    long method;
  } finds[] = {{u"Echo", Probe::kEcho},
               {u"Эхо", Probe::kEcho},
               {u"echo", -1},
               {u"ECHO", -1},
               {u"эхо", -1},
               {u"Odd", Probe::kOdd},
               {u"Тронуть", Probe::kTouch},
               {u"СообщитьОбОшибке", Probe::kReport},
               {u"сообщитьОбОшибке", -1},
               {u"Echo ", -1},
               {u"Ech", -1},
               {u"", -1},
               {nullptr, -1}};
  for (const auto& f : finds) EXPECT_EQ(host.FindMethod(f.name), f.method) << Named(f.name);
  EXPECT_EQ(mm.LiveBlocks(), 0u);
}

TEST_F(Operations, DescribesEachRowOfTheTable) {
  EXPECT_EQ(host.GetNMethods(), Probe::kCount);
  const struct {
    long num, params;
    bool function;
  } rows[] = {{Probe::kEcho, 1, true}, {Probe::kTouch, 2, false}, {Probe::kFail, 0, true},
              {Probe::kOdd, 0, false}, {Probe::kRaise, 0, false}, {Probe::kReport, 3, true}};
  for (const auto& m : rows) {
    EXPECT_EQ(host.GetNParams(m.num), m.params) << m.num;
    EXPECT_EQ(host.HasRetVal(m.num), m.function) << m.num;
  }
}

TEST_F(Operations, ThereAreNoPropertiesAndNoDefaults) {
  Attach();
  EXPECT_EQ(host.GetNProps(), 0);
  for (const char16_t* name : {u"Echo", u"Level", u"", static_cast<const char16_t*>(nullptr)}) {
    EXPECT_EQ(host.FindProp(name), -1) << Named(name);
  }
  for (long num : {-1L, 0L, 1L, 5L}) {
    Variant v = Untouched();
    EXPECT_EQ(host.GetPropName(num, 0), nullptr) << num;
    EXPECT_EQ(host.GetPropName(num, 1), nullptr) << num;
    EXPECT_FALSE(host.GetPropVal(num, &v)) << num;
    EXPECT_FALSE(host.SetPropVal(num, &v)) << num;
    EXPECT_FALSE(host.IsPropReadable(num)) << num;
    EXPECT_FALSE(host.IsPropWritable(num)) << num;
    for (long param : {-1L, 0L, 1L, 2L, 3L}) {
      EXPECT_FALSE(host.GetParamDefValue(num, param, &v)) << num << "/" << param;
    }
    EXPECT_TRUE(SameBytes(v, Untouched())) << num;
  }
  EXPECT_EQ(probe->calls, 0);
  EXPECT_TRUE(mm.requests.empty());
  EXPECT_TRUE(conn.Calls().empty());
}

TEST_F(Operations, CallsHandTheHostsArgumentsOnAndAnswerWhatTheMethodAnswers) {
  Attach();
  Variant params[3] = {Zero(), Zero(), Zero()};
  char16_t hi[] = u"hi";
  params[0].vt = addin::kTypePwstr;
  params[0].pwstrVal = hi;
  params[0].wstrLen = 2;
  Variant ret = Zero();
  EXPECT_TRUE(host.CallAsFunc(Probe::kEcho, &ret, params, 3));  // the count is not checked
  EXPECT_EQ(probe->result, &ret);
  EXPECT_EQ(probe->params, params);
  EXPECT_EQ(probe->count, 3);
  EXPECT_EQ(ret.vt, addin::kTypePwstr);
  EXPECT_EQ(Owned(ret.pwstrVal), u"hi");

  EXPECT_TRUE(host.CallAsProc(Probe::kTouch, params, 0));
  EXPECT_EQ(probe->result, nullptr) << "a procedure has no result";
  EXPECT_EQ(probe->params, params);
  EXPECT_EQ(probe->count, 0);
  EXPECT_FALSE(host.CallAsProc(Probe::kOdd, params, 0));  // the method's own answer
  EXPECT_EQ(probe->calls, 3);

  // A method is called only as its own kind.
  ret = Untouched();
  EXPECT_FALSE(host.CallAsProc(Probe::kEcho, params, 1));
  EXPECT_FALSE(host.CallAsFunc(Probe::kTouch, &ret, params, 2));
  EXPECT_EQ(probe->calls, 3);
  EXPECT_TRUE(SameBytes(ret, Untouched()));
  EXPECT_TRUE(conn.Errors().empty());
  EXPECT_EQ(mm.LiveBlocks(), 0u);
}

TEST_F(Operations, AFailingMethodBecomesOneHostErrorAndFalse) {
  Attach();
  Variant ret = Zero();
  EXPECT_FALSE(host.CallAsFunc(Probe::kFail, &ret, nullptr, 0));
  EXPECT_EQ(ret.vt, addin::kTypeBool) << "what the method wrote stays";
  EXPECT_EQ(ret.bVal, 1);
  ASSERT_EQ(conn.Errors().size(), 1u);
  const FakeConnection::Error e = conn.Errors()[0];
  EXPECT_EQ(e.code, 1006);
  EXPECT_EQ(e.source, u"Внешняя компонента");
  EXPECT_EQ(e.descr, FromUtf8(kFailure));
  EXPECT_EQ(e.scode, static_cast<int32_t>(0x80004005u));

  // Anything else thrown is stopped too, with nothing to report.
  EXPECT_FALSE(host.CallAsProc(Probe::kRaise, nullptr, 0));
  EXPECT_EQ(conn.Errors().size(), 1u);

  // A record of the method's own, with its code: the call goes on and answers.
  EXPECT_TRUE(host.CallAsFunc(Probe::kReport, &ret, nullptr, 0));
  ASSERT_EQ(conn.Errors().size(), 2u);
  EXPECT_EQ(conn.Errors()[1].code, 1003);
  EXPECT_EQ(conn.Errors()[1].source, u"Внешняя компонента");
  EXPECT_EQ(conn.Errors()[1].descr, u"шаг");
  EXPECT_EQ(conn.Errors()[1].scode, static_cast<int32_t>(0x80004005u));
  EXPECT_EQ(ret.vt, addin::kTypeBool);
  EXPECT_EQ(ret.bVal, 1) << "the host's answer reached the method";

  // Without a connection the failure is not reported, and still false.
  ASSERT_TRUE(host.Init(nullptr));
  EXPECT_FALSE(host.CallAsFunc(Probe::kFail, &ret, nullptr, 0));
  EXPECT_TRUE(host.CallAsFunc(Probe::kReport, &ret, nullptr, 0));
  EXPECT_EQ(ret.bVal, 0);
  EXPECT_EQ(conn.Errors().size(), 2u);
}

TEST_F(Operations, NumbersOutsideTheTableReadNothingAndCallNothing) {
  Attach();
  for (long num : {-1L, long{Probe::kCount}, long{INT32_MIN}, long{INT32_MAX}}) {
    Variant v = Untouched();
    EXPECT_EQ(host.GetMethodName(num, 0), nullptr) << num;
    EXPECT_EQ(host.GetMethodName(num, 1), nullptr) << num;
    EXPECT_EQ(host.GetNParams(num), 0) << num;
    EXPECT_FALSE(host.HasRetVal(num)) << num;
    EXPECT_FALSE(host.CallAsProc(num, &v, 0)) << num;
    EXPECT_FALSE(host.CallAsFunc(num, &v, &v, 0)) << num;
    EXPECT_TRUE(SameBytes(v, Untouched())) << num;
  }
  EXPECT_EQ(probe->calls, 0);
  EXPECT_TRUE(mm.requests.empty());
  EXPECT_TRUE(conn.Errors().empty());
}

#if defined(_WIN32)
TEST_F(Operations, DestructorPositionsAreHarmless) {
  for (int word = 0; word < 3; ++word) {
    void* intf = reinterpret_cast<void**>(record) + word;
    const TableEntry* table = *static_cast<const TableEntry* const*>(intf);
    reinterpret_cast<void(DORVEX_HOST_CALL*)(void*)>(table[0])(intf);
  }
  EXPECT_EQ(host.GetNMethods(), Probe::kCount);  // the record and its component are still there
  EXPECT_EQ(Probe::live, 1);
}
#endif

// --- exports ------------------------------------------------------------------------------

class Tagged : public addin::Component<Tagged> {
 public:
  explicit Tagged(int t) : tag(t) { ++live; }
  ~Tagged() override { --live; }
  static constexpr std::array<Method, 0> kMethods{};
  static inline int live = 0;
  int tag;
};

addin::ComponentBase* MakeFirst() { return new Tagged(1); }
addin::ComponentBase* MakeSecond() { return new Tagged(2); }
addin::ComponentBase* MakeOther() { return new Tagged(0); }
addin::ComponentBase* MakeThrowing() { throw std::runtime_error("constructor"); }
addin::ComponentBase* MakeNothing() { return nullptr; }

class Exports : public ::testing::Test {
 protected:
  void SetUp() override { addin::StartHostInterface(); }
  void TearDown() override {
    addin::StopHostInterface();
    alloc_hooks::CancelFailure();
    EXPECT_EQ(Tagged::live, 0);
  }
  void RegisterAll() {
    addin::RegisterClass(u"TFirst", u"E1", &MakeFirst);
    addin::RegisterClass(u"TFirst", u"E2", &MakeSecond);  // a duplicate name: the first wins
    addin::RegisterClass(u"TДругой", u"E3", &MakeOther);
    addin::RegisterClass(u"TBroken", u"E4", &MakeThrowing);
    addin::RegisterClass(u"TNothing", u"E5", &MakeNothing);
  }
  std::u16string ExtensionOf(ComponentInterfaces* record) {
    char16_t* out = nullptr;
    EXPECT_TRUE(HostView(record).SetMemManager(mm.get()));
    EXPECT_TRUE(HostView(record).RegisterExtensionAs(&out));
    std::u16string text = out ? out : u"<null>";
    void* block = out;
    FakeMemoryManager::Free(&mm, &block);
    return text;
  }
  FakeMemoryManager mm;
  int sentinelStorage = 0;  // what the host's variable holds before the call
  ComponentInterfaces* const sentinel = reinterpret_cast<ComponentInterfaces*>(&sentinelStorage);
};

TEST_F(Exports, ClassNamesJoinTheRegisteredNamesAndAreNeverNull) {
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
    addin::StartHostInterface();  // a fresh, empty registry
    ASSERT_NE(GetClassNames(), nullptr);
    EXPECT_EQ(std::u16string(GetClassNames()), u"");
    for (const auto& n : c.names) addin::RegisterClass(n, u"Ext", &MakeFirst);
    EXPECT_EQ(std::u16string(GetClassNames()), c.text);
    EXPECT_EQ(GetClassNames(), GetClassNames()) << "the same text, not a copy";
  }

  // The registry keeps its own copies of the names it was given.
  addin::StartHostInterface();
  std::u16string name = u"TName", extension = u"Ext";
  addin::RegisterClass(name, extension, &MakeFirst);
  name[0] = extension[0] = u'X';
  EXPECT_EQ(std::u16string(GetClassNames()), u"TName");
  ComponentInterfaces* made = nullptr;
  ASSERT_EQ(GetClassObject(u"TName", &made), 1);
  EXPECT_EQ(ExtensionOf(made), u"Ext");
  DestroyObject(&made);

  addin::StopHostInterface();
  ASSERT_NE(GetClassNames(), nullptr);
  EXPECT_EQ(GetClassNames()[0], u'\0');
}

TEST_F(Exports, GetClassObjectMatchesWholeExactNamesOnly) {
  RegisterAll();
  const struct {
    const char16_t* name;
    int tag;  // -1: no object
    const char16_t* extension;
  } cases[] = {
      {u"TFirst", 1, u"E1"},          {u"TДругой", 0, u"E3"},    {u"tfirst", -1, nullptr},
      {u"TFIRST", -1, nullptr},       {u"TFirs", -1, nullptr},   {u"TFirst ", -1, nullptr},
      {u" TFirst", -1, nullptr},      {u"tдругой", -1, nullptr}, {u"", -1, nullptr},
      {nullptr, -1, nullptr},         {u"TBroken", -1, nullptr}, {u"TNothing", -1, nullptr},
      {u"TFirst|TFirst", -1, nullptr}};
  for (const auto& c : cases) {
    const std::string what = Named(c.name);
    ComponentInterfaces* out = sentinel;
    const long result = GetClassObject(c.name, &out);
    if (c.tag < 0) {
      EXPECT_EQ(result, 0) << what;
      EXPECT_EQ(out, sentinel) << what << ": a refused name leaves the host's variable alone";
      continue;
    }
    ASSERT_EQ(result, 1) << what;
    ASSERT_NE(out, sentinel);
    auto* made = dynamic_cast<Tagged*>(addin::ComponentOf(out));
    ASSERT_NE(made, nullptr) << what;
    EXPECT_EQ(made->tag, c.tag) << what;
    EXPECT_EQ(ExtensionOf(out), c.extension) << what;
    EXPECT_EQ(HostView(out).GetNMethods(), 0) << what;
    EXPECT_EQ(DestroyObject(&out), 0);
  }
  EXPECT_EQ(Tagged::live, 0);
  EXPECT_EQ(mm.LiveBlocks(), 0u);
}

TEST_F(Exports, RecordsAreIndependentAndDestroyObjectReleasesThem) {
  RegisterAll();
  ComponentInterfaces *a = nullptr, *b = nullptr;
  ASSERT_EQ(GetClassObject(u"TFirst", &a), 1);
  ASSERT_EQ(GetClassObject(u"TFirst", &b), 1);
  EXPECT_NE(a, b);
  EXPECT_NE(addin::ComponentOf(a), addin::ComponentOf(b));
  EXPECT_EQ(Tagged::live, 2);

  ComponentInterfaces* const old = a;
  alloc_hooks::StartRecordingFrees();
  EXPECT_EQ(DestroyObject(&a), 0);
  const auto freed = alloc_hooks::StopRecordingFrees();
#if defined(_WIN32)
  EXPECT_EQ(a, old);  // the host's pointer keeps its value
#else
  EXPECT_EQ(a, nullptr);                              // the Linux host expects its pointer cleared
#endif
  EXPECT_NE(std::find(freed.begin(), freed.end(), old), freed.end()) << "the record went";
  EXPECT_EQ(Tagged::live, 1);
  EXPECT_EQ(HostView(b).GetInfo(), 2000);  // the other one still answers
  EXPECT_EQ(ExtensionOf(b), u"E1");
  EXPECT_EQ(DestroyObject(&b), 0);

  ComponentInterfaces* none = nullptr;
  EXPECT_EQ(DestroyObject(&none), 0);
  EXPECT_EQ(DestroyObject(nullptr), 0);
  EXPECT_EQ(addin::ComponentOf(nullptr), nullptr);
  EXPECT_EQ(Tagged::live, 0);
}

TEST_F(Exports, FailuresStayInsideTheLibrary) {
  RegisterAll();
  ComponentInterfaces* out = sentinel;
  EXPECT_EQ(GetClassObject(u"TBroken", &out), 0);  // the constructor throws
  EXPECT_EQ(GetClassObject(u"TNothing", &out), 0);
  EXPECT_EQ(out, sentinel);

  // The record cannot be had: the component made for it goes again.
#if defined(_WIN32)
  constexpr size_t kRecordBytes = 7 * sizeof(void*);  // three interfaces, a word, three objects
#else
  constexpr size_t kRecordBytes = 5 * sizeof(void*);  // four interfaces and the object
#endif
  static_assert(sizeof(Tagged) != kRecordBytes, "the record's allocation is told apart");
  alloc_hooks::FailNextAllocationOf(kRecordBytes);
  EXPECT_EQ(GetClassObject(u"TFirst", &out), 0);
  alloc_hooks::CancelFailure();
  EXPECT_EQ(out, sentinel);
  EXPECT_EQ(Tagged::live, 0);

  EXPECT_EQ(GetClassObject(u"TFirst", nullptr), 0);
  EXPECT_EQ(Tagged::live, 0);
}

}  // namespace
}  // namespace dorvex::test
