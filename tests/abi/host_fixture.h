// What every ABI test starts from: the add-in loaded as the host loads it, the host's memory
// manager and connection, and the records made in the test, destroyed at its end. The end of
// each test also checks what must hold for any host: no foreign pointer handed to FreeMemory,
// no call of a connection operation an add-in never makes, the stack intact after every call.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/hostkit/hostkit.h"

namespace dorvex::abi_test {

namespace hk = dorvex::hostkit;

class HostTest : public ::testing::Test {
 protected:
  explicit HostTest(const char* library) : path_(hk::HostPath(library)) {}

  void SetUp() override {
    ASSERT_TRUE(hk::ModuleLoad(&module_, path_.c_str())) << module_.error;
    hk::MemoryManagerInit(&mm_);
    hk::ConnectionInit(&conn_);
    stack_mismatches_ = hk::StackMismatches();
  }

  void TearDown() override {
    for (hk::Record*& r : records_) {
      if (module_.DestroyObject != nullptr) {
        EXPECT_EQ(0, module_.DestroyObject(&r));
      }
    }
    records_.clear();
    EXPECT_EQ(0u, mm_.bad_frees) << "FreeMemory got a pointer the host never handed out";
    for (const auto& c : *conn_.calls) {
      EXPECT_NE(hk::CallKind::kUnexpected, c.kind) << hk::ToUtf8(c.source) << " was called";
    }
    EXPECT_EQ(stack_mismatches_, hk::StackMismatches()) << "an operation broke the convention";
    hk::MemoryManagerFreeAll(&mm_);
    hk::ConnectionDestroy(&conn_);
    hk::ModuleFree(&module_);
  }

  // A new record of `name`; fails the test when the add-in does not make one.
  hk::Record* Create(const char16_t* name) {
    hk::Record* r = nullptr;
    EXPECT_EQ(1, module_.GetClassObject(name, &r)) << hk::ToUtf8(name);
    if (r != nullptr) records_.push_back(r);
    return r;
  }

  // A record given the host's memory manager and connection, as the host attaches it.
  hk::Record* Attached(const char16_t* name) {
    hk::Record* r = Create(name);
    if (r == nullptr) return nullptr;
    EXPECT_EQ(1, hk::SetMemManager(r, &mm_));
    EXPECT_EQ(1, hk::Init(r, &conn_));
    return r;
  }

  void Destroy(hk::Record* r) {
    for (size_t i = 0; i < records_.size(); ++i) {
      if (records_[i] == r) {
        hk::Record* p = r;
        EXPECT_EQ(0, module_.DestroyObject(&p));
        EXPECT_EQ(r, p) << "DestroyObject must leave the host's pointer as it was";
        records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
    }
    ADD_FAILURE() << "not a record of this test";
  }

  // A name the add-in handed over: must be a live block of host memory of exactly
  // (length + 1) * 2 bytes, zero-terminated. Released afterwards, as the host does.
  std::u16string TakeHostText(const char16_t* text) {
    if (text == nullptr) {
      ADD_FAILURE() << "no text";
      return {};
    }
    EXPECT_TRUE(hk::MemoryOwns(&mm_, text)) << "the text is not in host memory";
    std::u16string s = hk::Text(text);
    EXPECT_EQ((s.size() + 1) * 2, hk::MemoryBlockSize(&mm_, text));
    return hk::TakeName(&mm_, text);
  }

  std::string path_;
  hk::Module module_{};
  hk::MemoryManager mm_{};
  hk::Connection conn_{};
  std::vector<hk::Record*> records_;
  uint32_t stack_mismatches_ = 0;
};

constexpr int32_t kEFail = static_cast<int32_t>(0x80004005u);
constexpr const char16_t* kErrorSource = u"Внешняя компонента";

}  // namespace dorvex::abi_test
