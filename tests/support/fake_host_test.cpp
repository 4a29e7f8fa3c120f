// The fake host's connection: what it records of each call, in order, and what it notes of each
// event's moment and thread, which the benchmarks' figures are made of.
#include "support/fake_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace dorvex::test {
namespace {

TEST(FakeConnection, RecordsEveryCallInOrderAndForgetsCallsButNotEventsOrErrors) {
  FakeConnection c;
  EXPECT_EQ(FakeConnection::AddError(&c, 1003, u"src", u"first", 7), 1);
  EXPECT_EQ(FakeConnection::SetEventBufferDepth(&c, 2), 1);
  EXPECT_EQ(FakeConnection::ExternalEvent(&c, u"Asterisk", u"New", u"101"), 1);
  FakeConnection::CleanEventBuffer(&c);
  c.answer = false;
  EXPECT_EQ(FakeConnection::ExternalEvent(&c, u"Asterisk", u"Call", nullptr), 0);
  EXPECT_EQ(FakeConnection::SetEventBufferDepth(&c, -1000), 0);

  EXPECT_EQ(c.Calls(),
            (std::vector<std::u16string>{u"Error", u"Depth 2", u"Event Asterisk|New|101", u"Clean",
                                         u"Event Asterisk|Call|<null>", u"Depth -1000"}));
  ASSERT_EQ(c.Errors().size(), 1u);
  EXPECT_EQ(c.Errors()[0].code, 1003);
  EXPECT_EQ(c.Errors()[0].descr, u"first");
  EXPECT_EQ(c.Errors()[0].scode, 7);
  EXPECT_TRUE(c.AllCallsFrom(std::this_thread::get_id()));

  c.ForgetCalls();
  EXPECT_TRUE(c.Calls().empty());
  FakeConnection::ExternalEvent(&c, u"Asterisk", u"New", u"102");
  EXPECT_EQ(c.Calls(), (std::vector<std::u16string>{u"Event Asterisk|New|102"}));
  EXPECT_EQ(c.Errors().size(), 1u);
  ASSERT_EQ(c.EventCount(), 3u);
  EXPECT_EQ(c.EventAt(0).data, u"101");
  EXPECT_EQ(c.EventAt(1).message, u"Call");
  EXPECT_EQ(c.EventAt(2).source, u"Asterisk");
  EXPECT_EQ(c.EventAt(2).data, u"102");
}

// An event raised on another thread carries that thread's number, a time within the call and
// the CPU that thread had used by then: more after it has worked than before.
TEST(FakeConnection, NotesEachEventsMomentThreadAndThatThreadsCpu) {
  FakeConnection c;
  std::thread::id raiser;
  int64_t raiser_number = 0;
  const auto before = std::chrono::steady_clock::now();
  std::thread t([&] {
    raiser = std::this_thread::get_id();
    raiser_number = SystemThreadNumber();
    FakeConnection::ExternalEvent(&c, u"Asterisk", u"New", u"1");
    // Work for a while on the thread's own CPU clock, then raise the second event.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    volatile uint64_t spin = 0;
    while (std::chrono::steady_clock::now() < until) spin = spin + 1;
    FakeConnection::ExternalEvent(&c, u"Asterisk", u"New", u"2");
  });
  t.join();
  const auto after = std::chrono::steady_clock::now();

  ASSERT_EQ(c.EventCount(), 2u);
  const FakeConnection::Event first = c.EventAt(0), second = c.EventAt(1);
  EXPECT_EQ(first.thread, raiser_number);
  EXPECT_EQ(second.thread, raiser_number);
  EXPECT_NE(first.thread, SystemThreadNumber());
  EXPECT_LE(before, first.at);
  EXPECT_LE(first.at + std::chrono::milliseconds(200), second.at);
  EXPECT_LE(second.at, after);
  // A thread spinning for 200 ms of real time gets well over 5 ms of CPU even on a busy machine.
  EXPECT_GT(second.thread_cpu - first.thread_cpu, std::chrono::milliseconds(5));
  EXPECT_FALSE(c.AllCallsFrom(std::this_thread::get_id()));
  EXPECT_TRUE(c.AllCallsFrom(raiser));
}

}  // namespace
}  // namespace dorvex::test
