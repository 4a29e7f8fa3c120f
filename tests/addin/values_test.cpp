#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "addin/fake_host.h"
#include "addin/v8napi.h"
#include "base/text.h"

namespace {

V8Variant Zero() {
  V8Variant v;
  std::memset(static_cast<void*>(&v), 0, sizeof v);
  return v;
}

std::vector<uint8_t> Bytes(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

std::vector<uint8_t> Bytes(const V8Variant& v) { return Bytes(&v, sizeof v); }

// A user object holding the fake host's memory manager.
struct WithHost : ::testing::Test {
  WithHost() { obj.hostMemory = mm.get(); }
  ~WithHost() noexcept override {}  // user objects' destructors may throw; this one does not
  // A variant that holds a text block of the host: every clearing setter must hand it back.
  V8Variant HoldingText() {
    V8Variant v = Zero();
    EXPECT_TRUE(obj.V8SetWString(&v, u"old"));
    held = v.pwstrVal;
    mm.requests.clear();
    return v;
  }
  FakeMemoryManager mm;
  UserObject obj;
  void* held = nullptr;
};

using Values = WithHost;

TEST_F(Values, ScalarSettersClearFirstAndStoreTheValueAlone) {
  struct Case {
    const char* what;
    std::function<void(UserObject&, V8Variant*)> set;
    std::function<void(V8Variant&)> expect;
  } cases[] = {
      {"Bool true", [](auto& o, auto* v) { o.V8SetBool(v, true); },
       [](V8Variant& v) { v.vt = 11, v.VarEnum[0] = 1; }},
      {"Bool false", [](auto& o, auto* v) { o.V8SetBool(v, false); },
       [](V8Variant& v) { v.vt = 11; }},
      {"Int", [](auto& o, auto* v) { o.V8SetInt(v, -123456); },
       [](V8Variant& v) { v.vt = 3, v.lVal = -123456; }},
      {"Double", [](auto& o, auto* v) { o.V8SetDouble(v, 1.0 / 3); },
       [](V8Variant& v) { v.vt = 5, v.dblVal = 1.0 / 3; }},
      // Noon is half a day; the epoch, 30 December 1899 00:00, is 0.
      {"Date noon", [](auto& o, auto* v) { o.V8SetDate(v, 45291.5); },
       [](V8Variant& v) { v.vt = 6, v.date = 45291.5; }},
      {"Date epoch", [](auto& o, auto* v) { o.V8SetDate(v, 0.0); }, [](V8Variant& v) { v.vt = 6; }},
  };
  for (const auto& c : cases) {
    V8Variant v = HoldingText();
    mm.freed.clear();
    c.set(obj, &v);
    V8Variant want = Zero();
    c.expect(want);
    EXPECT_EQ(Bytes(v), Bytes(want)) << c.what;
    ASSERT_EQ(mm.freed.size(), 1u) << c.what;
    EXPECT_EQ(mm.freed[0], held) << c.what;
    EXPECT_TRUE(mm.requests.empty()) << c.what;
  }
  EXPECT_EQ(mm.LiveBlocks(), 0u);
  EXPECT_EQ(mm.unknownFrees, 0);
}

TEST_F(Values, TextAndBlobSettersCopyIntoHostMemory) {
  static const uint8_t blob[] = {1, 0, 2, 0xFF};
  struct Case {
    const char* what;
    std::function<bool(UserObject&, V8Variant*)> set;
    uint32_t vt;
    uint32_t request;
    std::vector<uint8_t> block;
    uint32_t length;
  } cases[] = {
      {"WString empty", [](auto& o, auto* v) { return o.V8SetWString(v, u""); }, 22, 2, {0, 0}, 0},
      {"WString abc",
       [](auto& o, auto* v) { return o.V8SetWString(v, u"abc"); },
       22,
       8,
       {'a', 0, 'b', 0, 'c', 0, 0, 0},
       3},
      {"WString Я",
       [](auto& o, auto* v) { return o.V8SetWString(v, u"Я"); },
       22,
       4,
       {0x2F, 0x04, 0, 0},
       1},
      {"String empty", [](auto& o, auto* v) { return o.V8SetString(v, ""); }, 8, 1, {0}, 0},
      {"String ab",
       [](auto& o, auto* v) { return o.V8SetString(v, "ab"); },
       8,
       3,
       {'a', 'b', 0},
       2},
      {"PChar xyz",
       [](auto& o, auto* v) { return o.V8SetPChar(v, "xyz"); },
       8,
       4,
       {'x', 'y', 'z', 0},
       3},
      {"Blob 4",
       [](auto& o, auto* v) { return o.V8SetBlob(v, blob, 4); },
       23,
       4,
       {1, 0, 2, 0xFF},
       4},
      {"Blob 0", [](auto& o, auto* v) { return o.V8SetBlob(v, blob, 0); }, 23, 0, {}, 0},
  };
  for (const auto& c : cases) {
    V8Variant v = HoldingText();
    mm.freed.clear();
    EXPECT_TRUE(c.set(obj, &v)) << c.what;
    EXPECT_EQ(v.vt, c.vt) << c.what;
    EXPECT_EQ(mm.requests, std::vector<uint32_t>{c.request}) << c.what;
    ASSERT_EQ(mm.freed.size(), 1u) << c.what;
    EXPECT_EQ(mm.freed[0], held) << c.what;
    ASSERT_TRUE(mm.live.count(v.pstrVal)) << c.what;
    EXPECT_EQ(Bytes(v.pstrVal, c.block.size()), c.block) << c.what;
    EXPECT_EQ(v.strLen, c.length) << c.what;
    EXPECT_EQ(v.cbElements, 0u) << c.what;
    V8Variant rest = Zero();  // nothing beyond pointer and length
    std::memcpy(&rest, &v, sizeof(void*) + 4);
    rest.vt = c.vt;
    EXPECT_EQ(Bytes(v), Bytes(rest)) << c.what;
    obj.V8ClearVar(&v);
  }
  EXPECT_EQ(mm.LiveBlocks(), 0u);
  EXPECT_EQ(mm.unknownFrees, 0);
}

TEST_F(Values, RefusedMemoryLeavesTheTypeSetAndNothingCopied) {
  static const uint8_t blob[] = {1, 2};
  const struct {
    const char* what;
    std::function<bool(UserObject&, V8Variant*)> set;
    uint32_t vt;
  } cases[] = {
      {"WString", [](auto& o, auto* v) { return o.V8SetWString(v, u"abc"); }, 22},
      {"String", [](auto& o, auto* v) { return o.V8SetString(v, "abc"); }, 8},
      {"PChar", [](auto& o, auto* v) { return o.V8SetPChar(v, "abc"); }, 8},
      {"Blob", [](auto& o, auto* v) { return o.V8SetBlob(v, blob, 2); }, 23},
  };
  for (void* left : {static_cast<void*>(nullptr), static_cast<void*>(&mm)}) {
    for (const auto& c : cases) {
      V8Variant v = HoldingText();
      mm.freed.clear();
      mm.refuse = true;
      mm.leftOnRefusal = left;
      EXPECT_FALSE(c.set(obj, &v)) << c.what;
      mm.refuse = false;
      EXPECT_EQ(mm.freed.size(), 1u) << c.what;  // the old text went back first
      V8Variant want = Zero();
      want.vt = c.vt;
      want.pstrVal = static_cast<char*>(left);
      EXPECT_EQ(Bytes(v), Bytes(want)) << c.what;
    }
  }
  EXPECT_EQ(mm.LiveBlocks(), 0u);
}

TEST_F(Values, WithoutMemoryManagerTextSettersLeaveTheVariantAlone) {
  UserObject bare;
  V8Variant v = Zero();
  v.vt = VTYPE_I4;
  v.lVal = 42;
  v.cbElements = 7;
  const std::vector<uint8_t> before = Bytes(v);
  EXPECT_FALSE(bare.V8SetWString(&v, u"a"));
  EXPECT_FALSE(bare.V8SetString(&v, "a"));
  EXPECT_FALSE(bare.V8SetPChar(&v, "a"));
  EXPECT_FALSE(bare.V8SetBlob(&v, "a", 1));
  EXPECT_TRUE(bare.V8SetPChar(&v, nullptr));
  EXPECT_TRUE(bare.V8SetBlob(&v, nullptr, 1));
  EXPECT_EQ(Bytes(v), before);

  // Clearing still zeroes, with nothing to hand a block back to.
  char16_t text[] = u"not the host's";
  v.vt = VTYPE_PWSTR;
  v.pwstrVal = text;
  bare.V8ClearVar(&v);
  EXPECT_EQ(Bytes(v), Bytes(Zero()));
  bare.V8SetInt(&v, 5);
  EXPECT_EQ(v.vt, VTYPE_I4);
  EXPECT_EQ(v.lVal, 5);
}

TEST_F(Values, NilPCharAndBlobKeepThePreviousValue) {
  V8Variant v = HoldingText();
  const std::vector<uint8_t> before = Bytes(v);
  EXPECT_TRUE(obj.V8SetPChar(&v, nullptr));
  EXPECT_TRUE(obj.V8SetBlob(&v, nullptr, 3));
  EXPECT_EQ(Bytes(v), before);
  EXPECT_TRUE(mm.freed.empty());
  EXPECT_TRUE(mm.requests.empty());
  obj.V8ClearVar(&v);
}

TEST_F(Values, ClearVarHandsBackBlocksOnceAndReleasesInterfaces) {
  FakeComObject com;
  struct Case {
    const char* what;
    uint32_t vt;
    bool block;     // the pointer holds a host block
    void* pointer;  // otherwise this
    size_t frees;
    int releases;
  } cases[] = {
      {"I4", VTYPE_I4, false, nullptr, 0, 0},
      {"R8", VTYPE_R8, false, nullptr, 0, 0},
      {"EMPTY", VTYPE_EMPTY, false, nullptr, 0, 0},
      {"PWSTR nil", VTYPE_PWSTR, false, nullptr, 0, 0},
      {"PWSTR", VTYPE_PWSTR, true, nullptr, 1, 0},
      {"PSTR", VTYPE_PSTR, true, nullptr, 1, 0},
      {"BLOB", VTYPE_BLOB, true, nullptr, 1, 0},
      {"PWSTR with flag bits", 0x2000 | VTYPE_PWSTR, true, nullptr, 1, 0},
      {"PSTR with upper bits", 0x10000 | VTYPE_PSTR, true, nullptr, 1, 0},
      {"INTERFACE", VTYPE_INTERFACE, false, com.get(), 0, 1},
      {"INTERFACE nil", VTYPE_INTERFACE, false, nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    mm.freed.clear();
    mm.freedFrom.clear();
    com.releases = 0;
    V8Variant v = Zero();
    std::memset(v.VarEnum, 0xAB, sizeof v.VarEnum);
    v.cbElements = 3;
    v.vt = c.vt;
    void* block = nullptr;
    if (c.block) {
      ASSERT_TRUE(V8AllocMemory(mm.get(), &block, 4));
    }
    v.pstrVal = static_cast<char*>(c.block ? block : c.pointer);
    obj.V8ClearVar(&v);
    EXPECT_EQ(Bytes(v), Bytes(Zero())) << c.what;
    ASSERT_EQ(mm.freed.size(), c.frees) << c.what;
    if (c.frees) {
      EXPECT_EQ(mm.freed[0], block) << c.what;
      EXPECT_EQ(mm.freedFrom[0], reinterpret_cast<void**>(&v)) << c.what;  // the field at 0
    }
    EXPECT_EQ(com.releases, c.releases) << c.what;
  }
  EXPECT_EQ(com.otherCalls, 0);
  EXPECT_EQ(mm.LiveBlocks(), 0u);
  EXPECT_EQ(mm.unknownFrees, 0);
}

TEST(GetWString, OnlyPwstrValuesGiveTextUpToTheFirstZero) {
  char16_t abc[] = u"abc";
  char16_t split[] = u"ab\0cd";
  char ansi[] = "abc";
  struct Case {
    const char* what;
    uint32_t vt;
    void* pointer;
    uint32_t length;
    std::u16string text;
  } cases[] = {
      {"PWSTR", VTYPE_PWSTR, abc, 3, u"abc"},
      {"zero before wstrLen", VTYPE_PWSTR, split, 5, u"ab"},
      {"wstrLen not consulted", VTYPE_PWSTR, abc, 1, u"abc"},
      {"flag bits above the mask", 0xF000 | VTYPE_PWSTR, abc, 3, u"abc"},
      {"upper word set", 0xABCD0000 | VTYPE_PWSTR, abc, 3, u"abc"},
      {"nil pointer", VTYPE_PWSTR, nullptr, 0, u""},
      {"I4", VTYPE_I4, abc, 3, u""},
      {"PSTR", VTYPE_PSTR, ansi, 3, u""},
      {"other type in the low bits", 0x1000 | VTYPE_BLOB, abc, 3, u""},
  };
  for (const auto& c : cases) {
    V8Variant v = Zero();
    v.vt = c.vt;
    v.pwstrVal = static_cast<char16_t*>(c.pointer);
    v.wstrLen = c.length;
    EXPECT_EQ(V8GetWString(&v), c.text) << c.what;
  }
}

TEST(AllocWString, CopiesTextWithTerminatorIntoHostMemory) {
  FakeMemoryManager mm;
  const struct {
    std::u16string text;
    uint32_t request;
  } cases[] = {{u"Originate", 20}, {u"", 2}, {u"Оригинация", 22}};
  for (const auto& c : cases) {
    mm.requests.clear();
    char16_t* copy = V8AllocWString(mm.get(), c.text);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(mm.requests, std::vector<uint32_t>{c.request});
    EXPECT_EQ(std::u16string(copy, c.text.size() + 1), c.text + u'\0');
  }
  EXPECT_EQ(V8AllocWString(nullptr, u"Originate"), nullptr);
  mm.refuse = true;
  EXPECT_EQ(V8AllocWString(mm.get(), u"Originate"), nullptr);
}

TEST(SameName, IsCaseSensitiveAndWhole) {
  struct Case {
    std::u16string a, b;
    bool same;
  } cases[] = {
      {u"Originate", u"Originate", true},
      {u"Оригинация", u"Оригинация", true},
      {u"", u"", true},
      {u"Originate", u"originate", false},
      {u"Originate", u"ORIGINATE", false},
      {u"Инициализировать", u"инициализировать", false},
      {u"Echo", u"Echo ", false},
      {u"Echo", u"Ech", false},
      {u"Echo", u"", false},
      {u"ExternalEvent", u"Originate", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameName(c.a, c.b), c.same) << dorvex::ToUtf8(c.a) << " / " << dorvex::ToUtf8(c.b);
  }
}

TEST(HostServices, CallTheHostsSlotsInOrderAndPassItsAnswersOn) {
  FakeConnection conn;
  for (bool answer : {true, false}) {
    conn.answer = answer;
    conn.ForgetCalls();
    V8CleanEventBuffer(conn.get());
    EXPECT_EQ(V8SetEventBufferDepth(conn.get(), 2), answer);
    EXPECT_EQ(V8ExternalEvent(conn.get(), u"Asterisk", u"New", u"101"), answer);
    EXPECT_EQ(V8AddError(conn.get(), 1006, u"src", u"descr", -5), answer);
    EXPECT_EQ(conn.Calls(), (std::vector<std::u16string>{u"Clean", u"Depth 2",
                                                         u"Event Asterisk|New|101", u"Error"}));
  }
  ASSERT_EQ(conn.Errors().size(), 2u);
  EXPECT_EQ(conn.Errors()[0].code, 1006);
  EXPECT_EQ(conn.Errors()[0].source, u"src");
  EXPECT_EQ(conn.Errors()[0].descr, u"descr");
  EXPECT_EQ(conn.Errors()[0].scode, -5);
  EXPECT_EQ(conn.strayCalls, 0);

  // No interface: nothing to call.
  EXPECT_FALSE(V8SetEventBufferDepth(nullptr, 2));
  EXPECT_FALSE(V8ExternalEvent(nullptr, u"a", u"b", u"c"));
  EXPECT_FALSE(V8AddError(nullptr, 1, u"a", u"b", 0));
  V8CleanEventBuffer(nullptr);

  FakeMemoryManager mm;
  void* block = nullptr;
  EXPECT_TRUE(V8AllocMemory(mm.get(), &block, 12));
  EXPECT_EQ(mm.LiveBlocks(), 1u);
  V8FreeMemory(mm.get(), &block);
  EXPECT_EQ(mm.LiveBlocks(), 0u);
  EXPECT_EQ(mm.requests, std::vector<uint32_t>{12});
  EXPECT_FALSE(V8AllocMemory(nullptr, &block, 12));
}

TEST(UserObject, StartsEmptyWithTheBaseAnswers) {
  UserObject obj;
  EXPECT_EQ(obj.classRecord, nullptr);
  EXPECT_EQ(obj.hostMemory, nullptr);
  EXPECT_EQ(obj.hostConnection, nullptr);
  EXPECT_TRUE(obj.locale.empty());
  EXPECT_EQ(obj.GetInfo(), 2000);
  EXPECT_TRUE(obj.Init());
  EXPECT_TRUE(obj.SetMemManager());
}

}  // namespace
