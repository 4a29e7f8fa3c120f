// What every ABI test starts from: the add-in loaded as the host loads it, the host's memory
// manager and connection, and the records made in the test, destroyed at its end. The end of
// each test also checks what must hold for any host: no foreign pointer handed to FreeMemory,
// no call of a connection operation an add-in never makes, the stack intact after every call
// (32-bit Windows). On Linux also: only ExternalEvent ever comes from a thread other than the
// host's, no two calls on the connection at once, and SIGPIPE left at its default: the host
// process keeps it so, and an add-in writing to a dead exchange must not be killed by it.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#endif

#include "tools/hostkit/hostkit.h"

namespace dorvex::abi_test {

namespace hk = dorvex::hostkit;

class HostTest : public ::testing::Test {
 protected:
  explicit HostTest(const char* library) : path_(hk::HostPath(library)) {}

  void SetUp() override {
#if !defined(_WIN32)
    ASSERT_TRUE(SigpipeAtDefault()) << "the test process must leave SIGPIPE at its default";
#endif
    ASSERT_TRUE(hk::ModuleLoad(&module_, path_.c_str())) << module_.error;
    hk::MemoryManagerInit(&mm_);
    hk::ConnectionInit(&conn_);
#if defined(_WIN32)
    stack_mismatches_ = hk::StackMismatches();
#endif
  }

  void TearDown() override {
#if !defined(_WIN32)
    // A component's thread held in ExternalEvent would hold up its DestroyObject.
    hk::ConnectionHoldEvents(&conn_, false);
    for (hk::Connection& c : connections_) hk::ConnectionHoldEvents(&c, false);
#endif
    for (hk::Record*& r : records_) {
      if (module_.DestroyObject != nullptr) {
        EXPECT_EQ(0, module_.DestroyObject(&r));
      }
    }
    records_.clear();
    EXPECT_EQ(0u, mm_.bad_frees) << "FreeMemory got a pointer the host never handed out";
    ExpectHostRules(conn_);
#if defined(_WIN32)
    EXPECT_EQ(stack_mismatches_, hk::StackMismatches()) << "an operation broke the convention";
#else
    EXPECT_EQ(0u, mm_.off_thread_calls) << "host memory used off the host's thread";
    EXPECT_TRUE(SigpipeAtDefault()) << "the add-in changed the host's SIGPIPE disposition";
#endif
    hk::MemoryManagerFreeAll(&mm_);
    hk::ConnectionDestroy(&conn_);
    for (hk::Connection& c : connections_) hk::ConnectionDestroy(&c);
    hk::ModuleFree(&module_);
  }

  // Pumps the host's message loop until `done` holds or `seconds` pass.
  template <typename Pred>
  bool PumpUntil(Pred done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      hk::PumpMessages(20, nullptr);
    }
    return true;
  }

  // A connection besides conn_, alive until the test's records are destroyed.
  hk::Connection* AnotherConnection() {
    hk::Connection& c = connections_.emplace_back();
    hk::ConnectionInit(&c);
    return &c;
  }

  // A new record of `name`; fails the test when the add-in does not make one.
  hk::Record* Create(const char16_t* name) {
    hk::Record* r = nullptr;
    EXPECT_EQ(1, module_.GetClassObject(name, &r)) << hk::ToUtf8(name);
    if (r != nullptr) records_.push_back(r);
    return r;
  }

  // A record given the host's memory manager and connection, as the host attaches it.
  hk::Record* Attached(const char16_t* name, hk::Connection* conn = nullptr) {
    hk::Record* r = Create(name);
    if (r == nullptr) return nullptr;
    EXPECT_EQ(1, hk::SetMemManager(r, &mm_));
    EXPECT_EQ(1, hk::Init(r, conn ? conn : &conn_));
    return r;
  }

  void Destroy(hk::Record* r) {
    for (size_t i = 0; i < records_.size(); ++i) {
      if (records_[i] == r) {
        hk::Record* p = r;
        EXPECT_EQ(0, module_.DestroyObject(&p));
#if defined(_WIN32)
        EXPECT_EQ(r, p) << "DestroyObject must leave the host's pointer as it was";
#else
        EXPECT_EQ(nullptr, p) << "DestroyObject must clear the host's pointer";
#endif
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

  // What must hold of every call on a connection: none the add-in is never meant to make; on
  // Linux none but ExternalEvent off the host's (this) thread, and none while another runs.
  void ExpectHostRules(const hk::Connection& conn, uint32_t overlaps = 0) {
    for (const auto& c : hk::ConnectionCalls(&conn)) {
      EXPECT_NE(hk::CallKind::kUnexpected, c.kind) << hk::ToUtf8(c.source) << " was called";
#if !defined(_WIN32)
      if (c.kind != hk::CallKind::kExternalEvent) {
        EXPECT_EQ(host_thread_, c.thread)
            << "call " << static_cast<int>(c.kind) << " came from a thread of the add-in's own";
      }
#endif
    }
#if !defined(_WIN32)
    EXPECT_EQ(overlaps, hk::ConnectionOverlaps(&conn)) << "calls on the connection overlapped";
#else
    (void)overlaps;
#endif
  }

  // The calls on a connection besides the ones a successful login always makes: none on
  // Windows (the queue depth is set with each event there); on Linux the event queue's depth,
  // 1000, set on the host's thread. Any other depth call stays in.
  std::vector<hk::ConnectionCall> Reports(const hk::Connection& conn) const {
    std::vector<hk::ConnectionCall> out;
    for (const auto& c : hk::ConnectionCalls(&conn)) {
#if !defined(_WIN32)
      if (c.kind == hk::CallKind::kSetEventBufferDepth && c.depth == 1000 &&
          c.thread == host_thread_) {
        continue;
      }
#endif
      out.push_back(c);
    }
    return out;
  }

#if !defined(_WIN32)
  static bool SigpipeAtDefault() { struct sigaction now { };
    return sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler == SIG_DFL;
  }
#endif

  std::string path_;
  hk::Module module_{};
  hk::MemoryManager mm_{};
  hk::Connection conn_{};
  std::vector<hk::Record*> records_;
  std::list<hk::Connection> connections_;
  uint32_t stack_mismatches_ = 0;
  const std::thread::id host_thread_ = std::this_thread::get_id();
};

constexpr int32_t kEFail = static_cast<int32_t>(0x80004005u);
constexpr const char16_t* kErrorSource = u"Внешняя компонента";

}  // namespace dorvex::abi_test
