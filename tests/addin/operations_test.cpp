// The component record's operations and the library's exports, called the way the host calls
// them: through the exports, the record's words and its tables.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "addin/alloc_hooks.h"
#include "addin/fake_host.h"
#include "addin/v8napi.h"
#include "base/text.h"

namespace {

V8Variant Zero() {
  V8Variant v;
  std::memset(static_cast<void*>(&v), 0, sizeof v);
  return v;
}

// A variant filled with a pattern, to show that an operation left it alone.
V8Variant Untouched() {
  V8Variant v;
  std::memset(static_cast<void*>(&v), 0x5A, sizeof v);
  return v;
}

bool SameBytes(const V8Variant& a, const V8Variant& b) {
  return std::memcmp(&a, &b, sizeof(V8Variant)) == 0;
}

const std::string kFailure = "Не вышло: failure";  // UTF-8, as every error message

class Probe : public UserObject {
 public:
  Probe() { ++live; }
  ~Probe() override { --live; }
  bool Init() override {
    v8AtInit = hostConnection;
    return initAnswer;
  }
  bool SetMemManager() override {
    mmAtSetMemManager = hostMemory;
    return UserObject::SetMemManager();
  }
  void SetLocale() override { localeAtSetLocale = locale; }
  void Done() override { ++dones; }

  static inline int live = 0;
  bool initAnswer = true;
  HostConnection* v8AtInit = nullptr;
  HostMemoryManager* mmAtSetMemManager = nullptr;
  std::u16string localeAtSetLocale;
  int dones = 0;
  // What the last routine received.
  int calls = 0;
  V8Variant* ret = nullptr;
  V8Variant* params = nullptr;
  int32_t count = -1;
  HostConnection** v8ref = nullptr;
  bool get = false;
  int32_t level = 0;
};
static_assert(sizeof(Probe) != sizeof(ComponentRecord), "the record's allocation is told apart");

Probe* P(UserObject* o) { return static_cast<Probe*>(o); }

void Record(UserObject* self, V8Variant* ret, V8Variant* params, int32_t count,
            HostConnection*& v8) {
  Probe* p = P(self);
  ++p->calls;
  p->ret = ret;
  p->params = params;
  p->count = count;
  p->v8ref = &v8;
}

bool Echo(UserObject* self, V8Variant* ret, V8Variant* params, int32_t count, HostConnection*& v8) {
  Record(self, ret, params, count, v8);
  return self->V8SetWString(ret, V8GetWString(&params[0]));
}
bool Touch(UserObject* self, V8Variant* params, int32_t count, HostConnection*& v8) {
  Record(self, nullptr, params, count, v8);
  return true;
}
bool Fail(UserObject* self, V8Variant* ret, V8Variant* params, int32_t count, HostConnection*& v8) {
  Record(self, ret, params, count, v8);
  self->V8SetInt(ret, 5);  // stays in the host's variant
  throw std::runtime_error(kFailure);
}
bool Odd(UserObject* self, V8Variant* params, int32_t count, HostConnection*& v8) {
  Record(self, nullptr, params, count, v8);
  return false;
}
bool Raise(UserObject* self, V8Variant* params, int32_t count, HostConnection*& v8) {
  Record(self, nullptr, params, count, v8);
  throw 42;  // not an error object: still stopped at the boundary
}
bool Defaults(UserObject* self, V8Variant* ret, V8Variant* params, int32_t count,
              HostConnection*& v8) {
  Record(self, ret, params, count, v8);
  return true;
}
bool Level(UserObject* self, V8Variant* value, bool get, HostConnection*& v8) {
  Probe* p = P(self);
  Record(self, value, nullptr, 0, v8);
  p->get = get;
  if (get) {
    p->V8SetInt(value, p->level);
  } else {
    if ((value->vt & VTYPE_TYPEMASK) != VTYPE_I4) throw std::invalid_argument(kFailure);
    p->level = value->lVal;
  }
  return true;
}

enum Meth { kEcho, kTouch, kFail, kOdd, kRaise, kDefaults, kMethods };
enum Prop { kLevel, kFixed, kHidden, kProps };

const char16_t kDefaultText[] = u"dflt";

void RegisterProbe() {
  ClassRecord* cls =
      ClassRegList->RegisterClass(&NewUserObject<Probe>, u"ProbeExtension", u"TProbe");
  cls->AddFunc(u"Echo", u"Эхо", &Echo, 1);
  cls->AddProc(u"Touch", u"Тронуть", &Touch, 2);
  cls->AddFunc(u"Fail", u"Сбой", &Fail, 0);
  cls->AddProc(u"Odd", u"Echo", &Odd, 0);  // entry 0's English name wins over this one
  cls->AddProc(u"Raise", u"Бросить", &Raise, 0);
  MethodRecord* d = cls->AddFunc(u"Defaults", u"СУмолчаниями", &Defaults, 3);
  d->DefParams->AddInt(7, 2);
  d->DefParams->AddWString(kDefaultText, 3);
  d->DefParams->AddBool(true, 2);  // a second default for the same parameter
  cls->AddProp(u"Level", u"Уровень", true, true, &Level);
  cls->AddProp(u"Fixed", u"Постоянное", true, false, nullptr);
  cls->AddProp(u"Hidden", u"Скрытое", false, true, &Level);
}

class Operations : public ::testing::Test {
 protected:
  void SetUp() override {
    StartHostInterface();
    RegisterProbe();
    ASSERT_EQ(GetClassObject(u"TProbe", &record), 1);
    obj = P(UserObjectOf(record));
    host = HostView(record);
  }
  void TearDown() override {
    DestroyObject(&record);
    StopHostInterface();
    EXPECT_EQ(Probe::live, 0);
    EXPECT_EQ(conn.strayCalls, 0);
  }
  void Attach() {
    ASSERT_TRUE(host.SetMemManager(mm.get()));
    ASSERT_TRUE(host.Init(conn.get()));
  }
  std::u16string Owned(char16_t* text) {
    EXPECT_TRUE(text == nullptr || mm.live.count(text)) << "not in host memory";
    return text ? std::u16string(text) : u"<null>";
  }

  HostComponent* record = nullptr;
  Probe* obj = nullptr;
  HostView host{nullptr};
  FakeMemoryManager mm;
  FakeConnection conn;
};

TEST_F(Operations, LifecycleStoresTheHostsPointersBeforeCallingTheObject) {
  EXPECT_TRUE(host.SetMemManager(mm.get()));
  EXPECT_EQ(obj->hostMemory, mm.get());
  EXPECT_EQ(obj->mmAtSetMemManager, mm.get());
  EXPECT_TRUE(host.Init(conn.get()));
  EXPECT_EQ(obj->hostConnection, conn.get());
  EXPECT_EQ(obj->v8AtInit, conn.get());
  obj->initAnswer = false;
  EXPECT_FALSE(host.Init(conn.get()));
  EXPECT_EQ(host.GetInfo(), 2000);
  host.Done();
  EXPECT_EQ(obj->dones, 1);
  EXPECT_EQ(obj->hostConnection, conn.get());
  EXPECT_EQ(obj->hostMemory, mm.get());

  host.SetLocale(u"ru_RU");
  EXPECT_EQ(obj->locale, u"ru_RU");
  EXPECT_EQ(obj->localeAtSetLocale, u"ru_RU");
  char16_t name[] = u"en_US";
  host.SetLocale(name);
  name[0] = u'X';  // a copy was kept
  EXPECT_EQ(obj->locale, u"en_US");
  host.SetLocale(nullptr);
  EXPECT_EQ(obj->locale, u"");
  EXPECT_EQ(obj->calls, 0);  // none of this is a registered method
}

#if defined(_WIN32)
TEST_F(Operations, EveryInterfacePointerFindsTheSameObjectFourWordsOn) {
  void* const* words = reinterpret_cast<void* const*>(record);
  EXPECT_EQ(words[0], static_cast<const void*>(InitDoneTable));
  EXPECT_EQ(words[1], static_cast<const void*>(LanguageExtenderTable));
  EXPECT_EQ(words[2], static_cast<const void*>(LocaleTable));
  EXPECT_EQ(words[3], nullptr);
  for (void* intf : {host.InitDone(), host.Lang(), host.Locale()}) {
    EXPECT_EQ(static_cast<void* const*>(intf)[4], obj);
  }
  EXPECT_EQ(obj->classRecord, ClassRegList->ClassList[0].get());
  EXPECT_EQ(obj->hostMemory, nullptr);
  EXPECT_EQ(obj->hostConnection, nullptr);
}
#else
TEST_F(Operations, TheFourInterfacesSitAtTheirOffsetsOverOneObject) {
  auto* full = static_cast<ComponentRecord*>(record);
  const auto at = [&](const void* base) {
    return static_cast<const char*>(base) - reinterpret_cast<const char*>(full);
  };
  EXPECT_EQ(at(static_cast<IInitDoneBase*>(full)), 0);
  EXPECT_EQ(at(static_cast<ILanguageExtenderBase*>(full)), 8);
  EXPECT_EQ(at(static_cast<LocaleBase*>(full)), 16);
  EXPECT_EQ(at(static_cast<UserLanguageBase*>(full)), 24);
  // What a host finds by asking for the optional base by its run-time type.
  EXPECT_EQ(dynamic_cast<UserLanguageBase*>(static_cast<IComponentBase*>(full)),
            static_cast<UserLanguageBase*>(full));
  EXPECT_EQ(full->Object(), obj);
  host.SetUserInterfaceLanguageCode(u"ru");
  EXPECT_EQ(obj->interfaceLanguage, u"ru");
  EXPECT_EQ(obj->calls, 0);
}
#endif

TEST_F(Operations, NamesAreNullUntilTheMemoryManagerArrives) {
  char16_t dummy = 0;
  char16_t* out = &dummy;
  EXPECT_TRUE(host.RegisterExtensionAs(&out));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(host.GetMethodName(kEcho, 0), nullptr);
  EXPECT_EQ(host.GetPropName(kLevel, 1), nullptr);

  Attach();
  EXPECT_TRUE(host.RegisterExtensionAs(&out));
  EXPECT_EQ(Owned(out), u"ProbeExtension");
  EXPECT_EQ(mm.requests.back(), 30u);

  mm.refuse = true;  // the host refuses: null again, RegisterExtensionAs still true
  out = &dummy;
  EXPECT_TRUE(host.RegisterExtensionAs(&out));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(host.GetMethodName(kEcho, 0), nullptr);
  EXPECT_EQ(host.GetPropName(kLevel, 0), nullptr);
}

TEST_F(Operations, NamesByAliasAndLookUpLocalisedFirst) {
  Attach();
  const struct {
    int32_t num, alias;
    const char16_t* name;
  } methods[] = {{kEcho, 0, u"Echo"}, {kEcho, 1, u"Эхо"},      {kOdd, 0, u"Odd"},
                 {kOdd, 1, u"Echo"},  {kTouch, 2, u"Тронуть"}, {kTouch, -1, u"Тронуть"}},
    props[] = {{kLevel, 0, u"Level"}, {kLevel, 1, u"Уровень"}, {kFixed, 7, u"Постоянное"}};
  for (const auto& m : methods) {
    EXPECT_EQ(Owned(host.GetMethodName(m.num, m.alias)), m.name) << m.num << "/" << m.alias;
  }
  for (const auto& p : props) {
    EXPECT_EQ(Owned(host.GetPropName(p.num, p.alias)), p.name) << p.num << "/" << p.alias;
  }

  const struct {
    const char16_t* name;
    int32_t method;
  } finds[] = {
      {u"Echo", kEcho},      {u"Эхо", kEcho}, {u"echo", -1},        {u"ECHO", -1},
      {u"эхо", -1},          {u"Odd", kOdd},  {u"Тронуть", kTouch}, {u"СУмолчаниями", kDefaults},
      {u"Сумолчаниями", -1}, {u"Echo ", -1},  {u"Ech", -1},         {u"", -1},
      {nullptr, -1}};
  for (const auto& f : finds) {
    EXPECT_EQ(host.FindMethod(f.name), f.method)
        << (f.name ? dorvex::ToUtf8(f.name) : std::string("<null>"));
  }
  const struct {
    const char16_t* name;
    int32_t prop;
  } propFinds[] = {{u"Level", kLevel},   {u"Уровень", kLevel},
                   {u"level", -1},       {u"Постоянное", kFixed},
                   {u"Hidden", kHidden}, {u"", -1},
                   {nullptr, -1}};
  for (const auto& f : propFinds) {
    EXPECT_EQ(host.FindProp(f.name), f.prop)
        << (f.name ? dorvex::ToUtf8(f.name) : std::string("<null>"));
  }
  EXPECT_EQ(mm.unknownFrees, 0);
}

TEST_F(Operations, DescribesCountsFlagsAndDefaultsAsRegistered) {
  EXPECT_EQ(host.GetNMethods(), kMethods);
  EXPECT_EQ(host.GetNProps(), kProps);
  const struct {
    int32_t num, params;
    bool function;
  } methods[] = {{kEcho, 1, true}, {kTouch, 2, false}, {kFail, 0, true},
                 {kOdd, 0, false}, {kRaise, 0, false}, {kDefaults, 3, true}};
  for (const auto& m : methods) {
    EXPECT_EQ(host.GetNParams(m.num), m.params) << m.num;
    EXPECT_EQ(host.HasRetVal(m.num), m.function) << m.num;
  }
  const struct {
    int32_t num;
    bool readable, writable;
  } props[] = {{kLevel, true, true}, {kFixed, true, false}, {kHidden, false, true}};
  for (const auto& p : props) {
    EXPECT_EQ(host.IsPropReadable(p.num), p.readable) << p.num;
    EXPECT_EQ(host.IsPropWritable(p.num), p.writable) << p.num;
  }

  Attach();
  const MethodRecord& reg = *ClassRegList->ClassList[0]->MethList[kDefaults];
  V8Variant v = Untouched();
  EXPECT_FALSE(host.GetParamDefValue(kDefaults, 0, &v));
  EXPECT_TRUE(SameBytes(v, Untouched()));
  EXPECT_TRUE(host.GetParamDefValue(kDefaults, 1, &v));  // the first default of parameter 2
  EXPECT_TRUE(SameBytes(v, reg.DefParams->Values[0].Value));
  EXPECT_EQ(v.vt, VTYPE_I4);
  EXPECT_EQ(v.lVal, 7);
  EXPECT_TRUE(host.GetParamDefValue(kDefaults, 2, &v));
  EXPECT_EQ(v.vt, VTYPE_PWSTR);
  EXPECT_EQ(v.pwstrVal, kDefaultText);  // shallow: the registered text itself
  EXPECT_EQ(v.wstrLen, 4u);
  v = Untouched();
  EXPECT_FALSE(host.GetParamDefValue(kDefaults, 3, &v));
  EXPECT_FALSE(host.GetParamDefValue(kEcho, 0, &v));
  EXPECT_TRUE(SameBytes(v, Untouched()));
  EXPECT_TRUE(mm.requests.empty());
}

TEST_F(Operations, CallsHandTheHostsArgumentsAndTheV8FieldOn) {
  Attach();
  V8Variant params[3] = {Zero(), Zero(), Zero()};
  char16_t hi[] = u"hi";
  params[0].vt = VTYPE_PWSTR;
  params[0].pwstrVal = hi;
  params[0].wstrLen = 2;
  V8Variant ret = Zero();
  EXPECT_TRUE(host.CallAsFunc(kEcho, &ret, params, 3));  // the count is not checked
  EXPECT_EQ(obj->ret, &ret);
  EXPECT_EQ(obj->params, params);
  EXPECT_EQ(obj->count, 3);
  EXPECT_EQ(obj->v8ref, &obj->hostConnection);
  EXPECT_EQ(V8GetWString(&ret), u"hi");
  EXPECT_TRUE(mm.live.count(ret.pwstrVal));

  EXPECT_TRUE(host.CallAsProc(kTouch, params, 0));
  EXPECT_EQ(obj->params, params);
  EXPECT_EQ(obj->count, 0);
  EXPECT_EQ(obj->v8ref, &obj->hostConnection);
  EXPECT_FALSE(host.CallAsProc(kOdd, params, 0));  // the routine's own answer
  EXPECT_EQ(obj->calls, 3);

  // A routine is called only as its own kind.
  ret = Untouched();
  EXPECT_FALSE(host.CallAsProc(kEcho, params, 1));
  EXPECT_FALSE(host.CallAsFunc(kTouch, &ret, params, 2));
  EXPECT_EQ(obj->calls, 3);
  EXPECT_TRUE(SameBytes(ret, Untouched()));

  // Properties.
  obj->level = 11;
  V8Variant value = Zero();
  EXPECT_TRUE(host.GetPropVal(kLevel, &value));
  EXPECT_TRUE(obj->get);
  EXPECT_EQ(value.lVal, 11);
  EXPECT_EQ(obj->ret, &value);
  EXPECT_EQ(obj->v8ref, &obj->hostConnection);
  value.lVal = 12;
  EXPECT_TRUE(host.SetPropVal(kLevel, &value));
  EXPECT_FALSE(obj->get);
  EXPECT_EQ(obj->level, 12);
  const int before = obj->calls;
  EXPECT_FALSE(host.GetPropVal(kFixed, &value));  // no routine
  EXPECT_FALSE(host.SetPropVal(kFixed, &value));
  EXPECT_EQ(obj->calls, before);
  EXPECT_TRUE(conn.Errors().empty());
}

TEST_F(Operations, AFailingRoutineBecomesOneHostErrorAndFalse) {
  Attach();
  V8Variant ret = Zero();
  EXPECT_FALSE(host.CallAsFunc(kFail, &ret, nullptr, 0));
  EXPECT_EQ(ret.vt, VTYPE_I4);  // what the routine wrote stays
  EXPECT_EQ(ret.lVal, 5);
  V8Variant text = Zero();
  ASSERT_TRUE(obj->V8SetWString(&text, u"not a number"));
  EXPECT_FALSE(host.SetPropVal(kLevel, &text));
  obj->V8ClearVar(&text);

  ASSERT_EQ(conn.Errors().size(), 2u);
  for (const auto& e : conn.Errors()) {
    EXPECT_EQ(e.code, 1006);
    EXPECT_EQ(e.source, u"Внешняя компонента");
    EXPECT_EQ(e.descr, dorvex::FromUtf8(kFailure));
    EXPECT_EQ(e.scode, static_cast<int32_t>(0x80004005u));
  }

  // Anything else thrown is stopped too.
  EXPECT_FALSE(host.CallAsProc(kRaise, nullptr, 0));
  EXPECT_EQ(conn.Errors().size(), 2u);

  // Without a connection the failure is not reported, and still false.
  ASSERT_TRUE(host.Init(nullptr));
  EXPECT_FALSE(host.CallAsFunc(kFail, &ret, nullptr, 0));
  EXPECT_EQ(conn.Errors().size(), 2u);
  obj->V8ClearVar(&ret);
}

TEST_F(Operations, NumbersOutsideTheListsReadNothingAndCallNothing) {
  Attach();
  for (int32_t num : {-1, static_cast<int32_t>(kMethods), INT32_MIN, INT32_MAX}) {
    V8Variant v = Untouched();
    EXPECT_EQ(host.GetMethodName(num, 0), nullptr) << num;
    EXPECT_EQ(host.GetMethodName(num, 1), nullptr) << num;
    EXPECT_EQ(host.GetNParams(num), 0) << num;
    EXPECT_FALSE(host.HasRetVal(num)) << num;
    EXPECT_FALSE(host.GetParamDefValue(num, 1, &v)) << num;
    EXPECT_FALSE(host.CallAsProc(num, &v, 0)) << num;
    EXPECT_FALSE(host.CallAsFunc(num, &v, &v, 0)) << num;
    EXPECT_TRUE(SameBytes(v, Untouched())) << num;
  }
  for (int32_t num : {-1, static_cast<int32_t>(kProps), INT32_MIN, INT32_MAX}) {
    V8Variant v = Untouched();
    EXPECT_EQ(host.GetPropName(num, 0), nullptr) << num;
    EXPECT_EQ(host.GetPropName(num, 1), nullptr) << num;
    EXPECT_FALSE(host.GetPropVal(num, &v)) << num;
    EXPECT_FALSE(host.SetPropVal(num, &v)) << num;
    EXPECT_FALSE(host.IsPropReadable(num)) << num;
    EXPECT_FALSE(host.IsPropWritable(num)) << num;
    EXPECT_TRUE(SameBytes(v, Untouched())) << num;
  }
  EXPECT_EQ(obj->calls, 0);
  EXPECT_TRUE(mm.requests.empty());
  EXPECT_TRUE(conn.Errors().empty());
}

#if defined(_WIN32)
TEST_F(Operations, DestructorPositionsAreHarmless) {
  for (const V8TableEntry* table :
       {&InitDoneTable[0], &LanguageExtenderTable[0], &LocaleTable[0]}) {
    for (int i = 0; i < V8_DTOR_SLOTS; ++i) {
      reinterpret_cast<void(V8_CALL*)(void*)>(table[i])(record);
    }
  }
  EXPECT_EQ(host.GetNMethods(), kMethods);  // the record and its object are still there
}
#endif

// --- exports ------------------------------------------------------------------------------

class Tagged : public UserObject {
 public:
  explicit Tagged(int t) : tag(t) { ++live; }
  ~Tagged() noexcept(false) override {
    --live;
    if (tag == kThrowsOnDestroy) throw std::runtime_error("destructor");
  }
  static constexpr int kThrowsOnDestroy = 99;
  static inline int live = 0;
  int tag;
};
static_assert(sizeof(Tagged) != sizeof(ComponentRecord), "the record's allocation is told apart");

UserObject* MakeFirst() { return new Tagged(1); }
UserObject* MakeSecond() { return new Tagged(2); }
UserObject* MakeThrowing() { throw std::runtime_error("constructor"); }
UserObject* MakeThrowingOnDestroy() { return new Tagged(Tagged::kThrowsOnDestroy); }

class Exports : public ::testing::Test {
 protected:
  void SetUp() override { StartHostInterface(); }
  void TearDown() override {
    StopHostInterface();
    alloc_hooks::CancelFailure();
    EXPECT_EQ(Tagged::live, 0);
  }
  void RegisterAll() {
    ClassRegList->RegisterClass(&MakeFirst, u"E1", u"TFirst");
    ClassRegList->RegisterClass(&MakeSecond, u"E2", u"TFirst");  // a duplicate name
    ClassRegList->RegisterClass(&NewUserObject<Tagged0>, u"E3", u"TДругой");
    ClassRegList->RegisterClass(&MakeThrowing, u"E4", u"TBroken");
    ClassRegList->RegisterClass(&MakeThrowingOnDestroy, u"E5", u"TBrittle");
  }
  struct Tagged0 : Tagged {
    Tagged0() : Tagged(0) {}
  };
  int sentinelStorage = 0;  // what the host's variable holds before the call
  HostComponent* const sentinel = reinterpret_cast<HostComponent*>(&sentinelStorage);
};

TEST_F(Exports, ClassNamesAreNeverNull) {
  const char16_t* names = GetClassNames();
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(names[0], u'\0');
  HostComponent* out = sentinel;
  EXPECT_EQ(GetClassObject(u"", &out), 0);
  EXPECT_EQ(GetClassObject(nullptr, &out), 0);
  EXPECT_EQ(out, sentinel);

  RegisterAll();
  EXPECT_EQ(std::u16string(GetClassNames()), u"TFirst|TFirst|TДругой|TBroken|TBrittle");
}

TEST_F(Exports, GetClassObjectMatchesWholeExactNamesOnly) {
  RegisterAll();
  const struct {
    const char16_t* name;
    int tag;  // -1: no object
  } cases[] = {{u"TFirst", 1}, {u"TДругой", 0},  {u"tfirst", -1},  {u"TFIRST", -1},
               {u"TFirs", -1}, {u"TFirst ", -1}, {u" TFirst", -1}, {u"tдругой", -1},
               {u"", -1},      {nullptr, -1},    {u"TBroken", -1}};
  for (const auto& c : cases) {
    const std::string what = c.name ? dorvex::ToUtf8(c.name) : "<null>";
    HostComponent* out = sentinel;
    const int32_t result = GetClassObject(c.name, &out);
    if (c.tag < 0) {
      EXPECT_EQ(result, 0) << what;
      EXPECT_EQ(out, sentinel) << what;
      continue;
    }
    ASSERT_EQ(result, 1) << what;
    ASSERT_NE(out, sentinel);
    auto* obj = dynamic_cast<Tagged*>(UserObjectOf(out));
    ASSERT_NE(obj, nullptr) << what;
    EXPECT_EQ(obj->tag, c.tag) << what;
#if defined(_WIN32)
    EXPECT_EQ(out->LanguageExtenderObject, obj);
    EXPECT_EQ(out->LocaleObject, obj);
#endif
    EXPECT_EQ(obj->classRecord->NatApiClassName, c.name);
    EXPECT_EQ(obj->hostMemory, nullptr);
    EXPECT_EQ(obj->hostConnection, nullptr);
    EXPECT_EQ(obj->locale, u"");
    EXPECT_EQ(DestroyObject(&out), 0);
  }
  EXPECT_EQ(Tagged::live, 0);
}

TEST_F(Exports, RecordsAreIndependentAndDestroyObjectReleasesThem) {
  RegisterAll();
  HostComponent *a = nullptr, *b = nullptr;
  ASSERT_EQ(GetClassObject(u"TFirst", &a), 1);
  ASSERT_EQ(GetClassObject(u"TFirst", &b), 1);
  EXPECT_NE(a, b);
  EXPECT_NE(UserObjectOf(a), UserObjectOf(b));
  EXPECT_EQ(Tagged::live, 2);

  HostComponent* const old = a;
  alloc_hooks::StartRecordingFrees();
  EXPECT_EQ(DestroyObject(&a), 0);
  const auto freed = alloc_hooks::StopRecordingFrees();
#if defined(_WIN32)
  EXPECT_EQ(a, old);  // the host's pointer keeps its value
#else
  EXPECT_EQ(a, nullptr);  // the Linux host expects its pointer cleared
#endif
  EXPECT_NE(std::find(freed.begin(), freed.end(), old), freed.end());
  EXPECT_EQ(Tagged::live, 1);
  EXPECT_EQ(HostView(b).GetNMethods(), 0);  // the other one still answers
  EXPECT_EQ(HostView(b).GetInfo(), 2000);
  EXPECT_EQ(DestroyObject(&b), 0);

  HostComponent* none = nullptr;
  EXPECT_EQ(DestroyObject(&none), 0);
  EXPECT_EQ(DestroyObject(nullptr), 0);
  EXPECT_EQ(Tagged::live, 0);
}

TEST_F(Exports, FailuresStayInsideTheLibrary) {
  RegisterAll();
  // The user object cannot be made.
  HostComponent* out = sentinel;
  EXPECT_EQ(GetClassObject(u"TBroken", &out), 0);
  EXPECT_EQ(out, sentinel);

  // The record cannot be had: the object made for it goes again.
  alloc_hooks::FailNextAllocationOf(sizeof(ComponentRecord));
  EXPECT_EQ(GetClassObject(u"TFirst", &out), 0);
  alloc_hooks::CancelFailure();
  EXPECT_EQ(out, sentinel);
  EXPECT_EQ(Tagged::live, 0);

  // The object's destructor fails: the record is released all the same.
  ASSERT_EQ(GetClassObject(u"TBrittle", &out), 1);
  HostComponent* const record = out;
  alloc_hooks::StartRecordingFrees();
  EXPECT_EQ(DestroyObject(&out), 0);
  const auto freed = alloc_hooks::StopRecordingFrees();
  EXPECT_NE(std::find(freed.begin(), freed.end(), record), freed.end());
  EXPECT_EQ(Tagged::live, 0);

  EXPECT_EQ(GetClassObject(u"TFirst", nullptr), 0);
  EXPECT_EQ(Tagged::live, 0);
}

}  // namespace
