// The component's side of the host's values: the result variant it fills (a Boolean, or a text
// in the host's memory), what the variant held handed back first, the parameters it reads, and
// the calls it makes on the host's memory manager and connection.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "addin/operations.h"
#include "addin/probe.h"
#include "support/fake_host.h"

namespace dorvex::test {
namespace {

using addin::Params;

Variant Zero() {
  Variant v;
  std::memset(static_cast<void*>(&v), 0, sizeof v);
  return v;
}

std::vector<uint8_t> Bytes(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

std::vector<uint8_t> Bytes(const Variant& v) { return Bytes(&v, sizeof v); }

// A probe as the host makes it: created through the export, given the memory manager (or not).
class Values : public ::testing::Test {
 protected:
  void SetUp() override {
    addin::StartHostInterface();
    addin::RegisterClass<Probe>(u"TProbe", u"ProbeExtension");
    ASSERT_EQ(GetClassObject(u"TProbe", &record), 1);
    ASSERT_EQ(GetClassObject(u"TProbe", &bareRecord), 1);
    probe = static_cast<Probe*>(addin::ComponentOf(record));
    bare = static_cast<Probe*>(addin::ComponentOf(bareRecord));
    ASSERT_TRUE(HostView(record).SetMemManager(mm.get()));
  }
  void TearDown() override {
    DestroyObject(&record);
    DestroyObject(&bareRecord);
    addin::StopHostInterface();
    EXPECT_EQ(mm.unknownFrees, 0);
  }
  // A variant that holds a text block of the host: every setter must hand it back first.
  Variant HoldingText() {
    Variant v = Zero();
    EXPECT_TRUE(probe->SetString(&v, u"old"));
    held = v.pwstrVal;
    mm.requests.clear();
    mm.freed.clear();
    mm.freedFrom.clear();
    return v;
  }

  FakeMemoryManager mm;
  ComponentInterfaces* record = nullptr;
  ComponentInterfaces* bareRecord = nullptr;
  Probe* probe = nullptr;
  Probe* bare = nullptr;  // never given a memory manager
  void* held = nullptr;
};

TEST_F(Values, SetBoolHandsBackWhatTheVariantHeldAndStoresTheValueAlone) {
  for (bool value : {true, false}) {
    Variant v = HoldingText();
    probe->SetBool(&v, value);
    Variant want = Zero();
    want.vt = addin::kTypeBool;
    want.raw[0] = value ? 1 : 0;
    EXPECT_EQ(Bytes(v), Bytes(want)) << value;
    ASSERT_EQ(mm.freed.size(), 1u) << value;
    EXPECT_EQ(mm.freed[0], held) << value;
    EXPECT_EQ(mm.freedFrom[0], reinterpret_cast<void**>(&v)) << "the pointer field at 0";
    EXPECT_TRUE(mm.requests.empty()) << value;
  }
  EXPECT_EQ(mm.LiveBlocks(), 0u);
}

TEST_F(Values, SetStringCopiesTheTextWithItsTerminatorIntoHostMemory) {
  struct Case {
    const char* what;
    std::u16string text;
    uint32_t request;
    std::vector<uint8_t> block;
  } cases[] = {
      {"empty", u"", 2, {0, 0}},
      {"abc", u"abc", 8, {'a', 0, 'b', 0, 'c', 0, 0, 0}},
      {"Я", u"Я", 4, {0x2F, 0x04, 0, 0}},
      {"surrogates", u"\U0001F600", 6, {0x3D, 0xD8, 0x00, 0xDE, 0, 0}},
      {"a zero inside", std::u16string(u"a\0b", 3), 8, {'a', 0, 0, 0, 'b', 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Variant v = HoldingText();
    EXPECT_TRUE(probe->SetString(&v, c.text)) << c.what;
    EXPECT_EQ(v.vt, addin::kTypePwstr) << c.what;
    EXPECT_EQ(mm.requests, std::vector<uint32_t>{c.request}) << c.what;
    ASSERT_EQ(mm.freed.size(), 1u) << c.what;
    EXPECT_EQ(mm.freed[0], held) << c.what;
    ASSERT_TRUE(mm.live.count(v.pwstrVal)) << c.what;
    EXPECT_EQ(Bytes(v.pwstrVal, c.block.size()), c.block) << c.what;
    EXPECT_EQ(v.wstrLen, c.text.size()) << c.what;
    Variant rest = Zero();  // nothing beyond pointer, length and type
    std::memcpy(&rest, &v, sizeof(void*) + 4);
    rest.vt = addin::kTypePwstr;
    EXPECT_EQ(Bytes(v), Bytes(rest)) << c.what;
    probe->SetBool(&v, false);  // hands the block back
  }
  EXPECT_EQ(mm.LiveBlocks(), 0u);
}

TEST_F(Values, RefusedMemoryLeavesTheTypeSetAndNothingCopied) {
  for (void* left : {static_cast<void*>(nullptr), static_cast<void*>(&mm)}) {
    Variant v = HoldingText();
    mm.refuse = true;
    mm.leftOnRefusal = left;
    EXPECT_FALSE(probe->SetString(&v, u"abc"));
    mm.refuse = false;
    EXPECT_EQ(mm.freed.size(), 1u) << "the old text went back first";
    Variant want = Zero();
    want.vt = addin::kTypePwstr;
    want.pwstrVal = static_cast<char16_t*>(left);
    EXPECT_EQ(Bytes(v), Bytes(want));
  }
  EXPECT_EQ(mm.LiveBlocks(), 0u);
}

TEST_F(Values, WithoutMemoryManagerTextIsRefusedAndTheVariantLeftAlone) {
  Variant v = Zero();
  v.vt = addin::kTypeI4;
  v.lVal = 42;
  v.cbElements = 7;
  const std::vector<uint8_t> before = Bytes(v);
  EXPECT_FALSE(bare->SetString(&v, u"a"));
  EXPECT_EQ(Bytes(v), before);

  // A Boolean still goes in, with nothing to hand the old text back to.
  char16_t text[] = u"not the host's";
  v.vt = addin::kTypePwstr;
  v.pwstrVal = text;
  bare->SetBool(&v, true);
  Variant want = Zero();
  want.vt = addin::kTypeBool;
  want.bVal = 1;
  EXPECT_EQ(Bytes(v), Bytes(want));
  EXPECT_TRUE(mm.freed.empty());

  // A procedure has no result: nothing to fill.
  probe->SetBool(nullptr, true);
  EXPECT_FALSE(probe->SetString(nullptr, u"a"));
  EXPECT_TRUE(mm.requests.empty());
}

TEST_F(Values, WhatAResultHeldGoesBackOnceAndInterfacesAreReleased) {
  FakeComObject com;
  struct Case {
    const char* what;
    uint16_t vt;
    bool block;     // the pointer holds a host block
    void* pointer;  // otherwise this
    size_t frees;
    int releases;
  } cases[] = {
      {"I4", addin::kTypeI4, false, nullptr, 0, 0},
      {"EMPTY", addin::kTypeEmpty, false, nullptr, 0, 0},
      {"BOOL", addin::kTypeBool, false, nullptr, 0, 0},
      {"PWSTR nil", addin::kTypePwstr, false, nullptr, 0, 0},
      {"PWSTR", addin::kTypePwstr, true, nullptr, 1, 0},
      {"PSTR", addin::kTypePstr, true, nullptr, 1, 0},
      {"BLOB", addin::kTypeBlob, true, nullptr, 1, 0},
      {"PWSTR with flag bits", 0x2000 | addin::kTypePwstr, true, nullptr, 1, 0},
      {"INTERFACE", addin::kTypeInterface, false, com.get(), 0, 1},
      {"INTERFACE nil", addin::kTypeInterface, false, nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    mm.freed.clear();
    mm.freedFrom.clear();
    com.releases = 0;
    Variant v = Zero();
    std::memset(v.raw, 0xAB, sizeof v.raw);
    v.cbElements = 3;
    v.vt = c.vt;
    void* block = nullptr;
    if (c.block) {
      ASSERT_TRUE(addin::AllocMemory(mm.get(), &block, 4));
    }
    v.pstrVal = static_cast<char*>(c.block ? block : c.pointer);
    probe->SetBool(&v, false);
    EXPECT_EQ(Bytes(v), [] {
      Variant want = Zero();
      want.vt = addin::kTypeBool;
      return Bytes(want);
    }()) << c.what;
    ASSERT_EQ(mm.freed.size(), c.frees) << c.what;
    if (c.frees) {
      EXPECT_EQ(mm.freed[0], block) << c.what;
      EXPECT_EQ(mm.freedFrom[0], reinterpret_cast<void**>(&v)) << c.what;
    }
    EXPECT_EQ(com.releases, c.releases) << c.what;
  }
  EXPECT_EQ(com.otherCalls, 0);
  EXPECT_EQ(mm.LiveBlocks(), 0u);
}

TEST(ParamsText, OnlyTextValuesWithinTheCountGiveTextUpToTheFirstZero) {
  char16_t abc[] = u"abc";
  char16_t split[] = u"ab\0cd";
  char ansi[] = "abc";
  struct Case {
    const char* what;
    uint16_t vt;
    void* pointer;
    uint32_t length;
    std::u16string text;
  } cases[] = {
      {"PWSTR", addin::kTypePwstr, abc, 3, u"abc"},
      {"zero before wstrLen", addin::kTypePwstr, split, 5, u"ab"},
      {"wstrLen not consulted", addin::kTypePwstr, abc, 1, u"abc"},
      {"flag bits above the mask", 0xF000 | addin::kTypePwstr, abc, 3, u"abc"},
      {"nil pointer", addin::kTypePwstr, nullptr, 0, u""},
      {"I4", addin::kTypeI4, abc, 3, u""},
      {"PSTR", addin::kTypePstr, ansi, 3, u""},
      {"other type in the low bits", 0x1000 | addin::kTypeBlob, abc, 3, u""},
  };
  for (const auto& c : cases) {
    Variant params[2] = {Zero(), Zero()};  // the value as the second parameter
    params[1].vt = c.vt;
    params[1].pwstrVal = static_cast<char16_t*>(c.pointer);
    params[1].wstrLen = c.length;
    EXPECT_EQ(Params(params, 2).Text(1), c.text) << c.what;
    EXPECT_EQ(Params(params, 1).Text(1), u"") << c.what << ": past the count";
  }
  Variant one[1] = {Zero()};
  one[0].vt = addin::kTypePwstr;
  one[0].pwstrVal = abc;
  EXPECT_EQ(Params(one, 1).Text(0), u"abc");
  EXPECT_EQ(Params(one, 1).Text(-1), u"");
  EXPECT_EQ(Params(one, 0).Text(0), u"");
  EXPECT_EQ(Params(nullptr, 5).Text(0), u"");
  EXPECT_EQ(Params(one, 1).count(), 1);
  EXPECT_EQ(Params(one, 1).data(), one);
}

TEST(HostCopy, CopiesTextWithTerminatorIntoHostMemory) {
  FakeMemoryManager mm;
  const struct {
    std::u16string text;
    uint32_t request;
  } cases[] = {{u"Originate", 20}, {u"", 2}, {u"Оригинация", 22}};
  for (const auto& c : cases) {
    mm.requests.clear();
    char16_t* copy = addin::HostCopy(mm.get(), c.text);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(mm.live.count(copy));
    EXPECT_EQ(mm.requests, std::vector<uint32_t>{c.request});
    EXPECT_EQ(std::u16string(copy, c.text.size() + 1), c.text + u'\0');
  }
  EXPECT_EQ(addin::HostCopy(nullptr, u"Originate"), nullptr);
  mm.refuse = true;
  EXPECT_EQ(addin::HostCopy(mm.get(), u"Originate"), nullptr);
}

TEST(HostServices, CallTheHostsSlotsInOrderAndPassItsAnswersOn) {
  FakeConnection conn;
  const addin::Host host(conn.get());
  EXPECT_TRUE(host);
  for (bool answer : {true, false}) {
    conn.answer = answer;
    conn.ForgetCalls();
    host.CleanEventBuffer();
    EXPECT_EQ(host.SetEventBufferDepth(2), answer);
    EXPECT_EQ(host.ExternalEvent(u"Asterisk", u"New", u"101"), answer);
    EXPECT_EQ(host.AddError(addin::kCodeFailed, u"descr"), answer);
    EXPECT_EQ(conn.Calls(), (std::vector<std::u16string>{u"Clean", u"Depth 2",
                                                         u"Event Asterisk|New|101", u"Error"}));
  }
  ASSERT_EQ(conn.Errors().size(), 2u);
  EXPECT_EQ(conn.Errors()[0].code, 1006);
  EXPECT_EQ(conn.Errors()[0].source, u"Внешняя компонента");
  EXPECT_EQ(conn.Errors()[0].descr, u"descr");
  EXPECT_EQ(conn.Errors()[0].scode, static_cast<int32_t>(0x80004005u));
  EXPECT_EQ(conn.strayCalls, 0);

  // No connection: nothing to call.
  const addin::Host none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(none.SetEventBufferDepth(2));
  EXPECT_FALSE(none.ExternalEvent(u"a", u"b", u"c"));
  EXPECT_FALSE(none.AddError(1, u"b"));
  none.CleanEventBuffer();

  FakeMemoryManager mm;
  void* block = nullptr;
  EXPECT_TRUE(addin::AllocMemory(mm.get(), &block, 12));
  EXPECT_EQ(mm.LiveBlocks(), 1u);
  addin::FreeMemory(mm.get(), &block);
  EXPECT_EQ(mm.LiveBlocks(), 0u);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(mm.requests, std::vector<uint32_t>{12});
  EXPECT_FALSE(addin::AllocMemory(nullptr, &block, 12));
  addin::FreeMemory(nullptr, &block);
}

}  // namespace
}  // namespace dorvex::test
