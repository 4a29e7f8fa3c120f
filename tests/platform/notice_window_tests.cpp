// The notice window under a real message loop: the tests pump the thread's queue themselves,
// in bounded loops, as the host's loop would.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/notice_window.h"
#include "support/test_sockets.h"

using dorvex::Error;
using dorvex::platform::ConnectOutcome;
using dorvex::platform::NoticeTarget;
using dorvex::platform::NoticeWindow;
using dorvex::platform::TcpSocket;
using dorvex::test::Loopback;
using dorvex::test::TcpListener;
using Clock = std::chrono::steady_clock;

namespace {

void DispatchQueued() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Pumps the thread's messages until `done` holds or `limit_ms` have passed.
bool PumpUntil(const std::function<bool()>& done, int limit_ms = 5000) {
  const auto until = Clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    DispatchQueued();
    if (done()) return true;
    if (Clock::now() >= until) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
  }
}

void PumpFor(int ms) {
  PumpUntil([] { return false; }, ms);
}

int ElapsedMs(Clock::time_point since, Clock::time_point to) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - since).count());
}

// Records what reaches it in a log the test owns (so it may outlive the target), and reads its
// socket on every notice as the driver will: until there is nothing more, the end or an error.
class Recorder : public NoticeTarget {
 public:
  Recorder(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}

  void OnSocketNotice() override {
    ++notices;
    log_.push_back(name_ + ":notice");
    if (socket != nullptr) Drain();
    if (on_notice) on_notice();
  }
  void OnDeadline() override {
    ++deadlines;
    fired_at = Clock::now();
    log_.push_back(name_ + ":deadline");
    if (on_deadline) on_deadline();
  }
  void OnTurn() override {
    ++turns;
    log_.push_back(name_ + ":turn");
    if (on_turn) on_turn();
  }

  int notices = 0, deadlines = 0, turns = 0;
  Clock::time_point fired_at;
  TcpSocket* socket = nullptr;
  std::string received;
  int end = -1;  // -1: not yet; 0: the end of the stream; otherwise the error that ended it
  std::function<void()> on_notice, on_deadline, on_turn;

 private:
  void Drain() {
    while (end == -1) {
      char buf[512];
      size_t n = 0;
      const Error e = socket->Receive(buf, sizeof buf, n);
      if (e == Error::kWouldBlock) return;
      if (e != Error::kOk || n == 0) {
        end = static_cast<int>(e);
        return;
      }
      received.append(buf, n);
    }
  }

  std::string name_;
  std::vector<std::string>& log_;
};

void SendText(TcpSocket& s, const std::string& text) {
  size_t sent = 0;
  bool nothing = false;
  ASSERT_EQ(dorvex::test::SendAll(s, text.data(), text.size(), sent, nothing), Error::kOk);
  ASSERT_EQ(sent, text.size());
}

// A client watched from before its connect, and the listener's side of it.
struct Pair {
  TcpListener listener;
  TcpSocket client, server;
};

void ConnectWatched(NoticeWindow& w, uint32_t id, Pair& p) {
  ASSERT_EQ(p.listener.Listen(0, 4), Error::kOk);
  ASSERT_EQ(p.client.Create(), Error::kOk);
  ASSERT_EQ(w.Watch(p.client, id), Error::kOk);
  Error error = Error::kOk;
  ASSERT_NE(p.client.Connect(Loopback(), p.listener.LocalPort(), 0, error), ConnectOutcome::kFailed)
      << static_cast<int>(error);
  ASSERT_EQ(p.listener.Accept(5000, p.server), Error::kOk);
  ASSERT_TRUE(p.server.IsOpen());
}

// The window behind a target, seen from the queue: the window its posted turn was sent to.
HWND WindowBehind(NoticeWindow& w, uint32_t id, const Recorder& r) {
  w.PostTurn(id);
  HWND found = nullptr;
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    const int before = r.turns;
    DispatchMessageW(&msg);
    if (r.turns > before) found = msg.hwnd;
  }
  return found;
}

// This process's message-only windows of a class (other processes on the desktop may have some).
std::vector<HWND> OurMessageWindows(const wchar_t* class_name) {
  std::vector<HWND> found;
  for (HWND h = nullptr; (h = FindWindowExW(HWND_MESSAGE, h, class_name, nullptr)) != nullptr;) {
    DWORD process = 0;
    GetWindowThreadProcessId(h, &process);
    if (process == GetCurrentProcessId()) found.push_back(h);
  }
  return found;
}

// A plain window of the test's own, for messages that are not the notice window's.
std::vector<std::string>* g_app_log = nullptr;
LRESULT CALLBACK AppProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_APP && g_app_log != nullptr) {
    g_app_log->push_back("app:" + std::to_string(wparam));
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}
HWND AppWindow() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = AppProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"NoticeWindowTestsApp";
  RegisterClassW(&wc);
  return CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                         wc.hInstance, nullptr);
}

// ---- socket notices

enum class Ending { kShutdown, kClose, kReset };
struct EndingCase {
  const char* name;
  Ending ending;
  std::vector<int> ends;  // what the reader may see after the last byte
};

class SocketNotices : public testing::TestWithParam<EndingCase> {};

TEST_P(SocketNotices, ComeForConnectDataAndTheEnd) {
  const EndingCase& c = GetParam();
  std::vector<std::string> log;
  auto w = NoticeWindow::ForThisThread();
  Recorder r("r", log);
  const uint32_t id = w->Add(&r);
  Pair p;
  ConnectWatched(*w, id, p);
  r.socket = &p.client;
  Error error = Error::kOk;
  ASSERT_TRUE(PumpUntil([&] { return r.notices > 0; })) << "no notice for the connect";
  EXPECT_TRUE(PumpUntil([&] { return p.client.CheckConnect(error) == ConnectOutcome::kConnected; }))
      << static_cast<int>(error);

  SendText(p.server, "hello ");
  ASSERT_TRUE(PumpUntil([&] { return r.received == "hello "; })) << r.received;
  EXPECT_EQ(r.end, -1);

  // Data written right before the end must reach the reader ahead of it.
  SendText(p.server, "last words");
  switch (c.ending) {
    case Ending::kShutdown:
      ASSERT_EQ(dorvex::test::ShutdownSend(p.server), Error::kOk);
      break;
    case Ending::kClose:
      p.server.Close();
      break;
    case Ending::kReset:
      ASSERT_EQ(dorvex::test::SetResetOnClose(p.server), Error::kOk);
      p.server.Close();
      break;
  }
  ASSERT_TRUE(PumpUntil([&] { return r.end != -1; })) << "no notice for the end";
  EXPECT_EQ(r.received, "hello last words");
  EXPECT_NE(std::find(c.ends.begin(), c.ends.end(), r.end), c.ends.end()) << r.end;
  w->Unwatch(p.client);
  w->Remove(id);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, SocketNotices,
    testing::Values(EndingCase{"shutdown", Ending::kShutdown, {0}},
                    EndingCase{"close", Ending::kClose, {0}},
                    // Windows tells the reset; Wine gives the end of the stream.
                    EndingCase{"reset", Ending::kReset, {0, static_cast<int>(Error::kReset)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SocketNotices, AFailedConnectIsNoticedAndChecked) {
  std::vector<std::string> log;
  auto w = NoticeWindow::ForThisThread();
  Recorder r("r", log);
  const uint32_t id = w->Add(&r);
  uint16_t port = 0;
  {
    TcpListener gone;
    ASSERT_EQ(gone.Listen(0, 1), Error::kOk);
    port = gone.LocalPort();
  }
  TcpSocket s;
  ASSERT_EQ(s.Create(), Error::kOk);
  ASSERT_EQ(w->Watch(s, id), Error::kOk);
  Error error = Error::kOk;
  const ConnectOutcome started = s.Connect(Loopback(), port, 0, error);
  if (started != ConnectOutcome::kFailed) {
    ASSERT_TRUE(PumpUntil([&] { return r.notices > 0; })) << "no notice for the refusal";
  }
  EXPECT_EQ(s.CheckConnect(error), ConnectOutcome::kFailed);
  EXPECT_EQ(error, Error::kRefused);
  w->Unwatch(s);
  w->Remove(id);
}

TEST(SocketNotices, WatchTellsWhatItCannotWatch) {
  std::vector<std::string> log;
  auto w = NoticeWindow::ForThisThread();
  Recorder r("r", log);
  const uint32_t id = w->Add(&r);
  TcpSocket closed;
  EXPECT_EQ(w->Watch(closed, id), Error::kNoSocket);
  TcpSocket open;
  ASSERT_EQ(open.Create(), Error::kOk);
  EXPECT_EQ(w->Watch(open, id + 1000), Error::kInvalidArgument);
  EXPECT_EQ(w->Watch(open, id), Error::kOk);
  w->Unwatch(open);
  w->Remove(id);
}

TEST(SocketNotices, DataThatCameBeforeTheWatchIsNoticed) {
  std::vector<std::string> log;
  auto w = NoticeWindow::ForThisThread();
  Recorder r("r", log);
  const uint32_t id = w->Add(&r);
  Pair p;
  ASSERT_EQ(p.listener.Listen(0, 4), Error::kOk);
  ASSERT_EQ(p.server.Create(), Error::kOk);
  Error error = Error::kOk;
  ASSERT_NE(p.server.Connect(Loopback(), p.listener.LocalPort(), 5000, error),
            ConnectOutcome::kFailed);
  ASSERT_EQ(p.listener.Accept(5000, p.client), Error::kOk);  // the accepted side is the one watched
  SendText(p.server, "early");
  bool ready = false;
  ASSERT_EQ(p.client.WaitReadable(5000, ready), Error::kOk);
  ASSERT_TRUE(ready);
  r.socket = &p.client;
  ASSERT_EQ(w->Watch(p.client, id), Error::kOk);
  EXPECT_TRUE(PumpUntil([&] { return r.received == "early"; })) << r.received;
  w->Unwatch(p.client);
  w->Remove(id);
}

// ---- deadlines

enum class Then { kNothing, kReplace, kClear };
struct DeadlineCase {
  const char* name;
  uint32_t first_ms;
  int stall_ms;  // time let pass without dispatching before `then`
  Then then;
  uint32_t second_ms;
  int earliest_ms, latest_ms;  // when it may fire; latest < 0: never
};

class Deadlines : public testing::TestWithParam<DeadlineCase> {};

TEST_P(Deadlines, FireOnceAtTheirTime) {
  const DeadlineCase& c = GetParam();
  std::vector<std::string> log;
  auto w = NoticeWindow::ForThisThread();
  Recorder r("r", log);
  const uint32_t id = w->Add(&r);
  const auto start = Clock::now();
  w->SetDeadline(id, c.first_ms);
  if (c.stall_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.stall_ms));
  if (c.then == Then::kReplace) w->SetDeadline(id, c.second_ms);
  if (c.then == Then::kClear) w->ClearDeadline(id);
  const auto from = c.then == Then::kReplace ? Clock::now() : start;
  if (c.latest_ms < 0) {
    PumpFor(600);
    EXPECT_EQ(r.deadlines, 0);
  } else {
    ASSERT_TRUE(PumpUntil([&] { return r.deadlines > 0; }, c.latest_ms + 1000));
    const int at = ElapsedMs(from, r.fired_at);
    EXPECT_GE(at, c.earliest_ms);
    EXPECT_LE(at, c.latest_ms);
    PumpFor(c.latest_ms + 200);  // one-shot: long past its time it has not come again
    EXPECT_EQ(r.deadlines, 1);
  }
  w->Remove(id);
}

// Wine's timers are coarse and a loaded machine late: the bounds are wide, the order is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, Deadlines,
    testing::Values(DeadlineCase{"once", 100, 0, Then::kNothing, 0, 90, 1500},
                    DeadlineCase{"cleared", 50, 0, Then::kClear, 0, 0, -1},
                    DeadlineCase{"cleared_when_due", 10, 100, Then::kClear, 0, 0, -1},
                    DeadlineCase{"shortened", 5000, 0, Then::kReplace, 100, 90, 1500},
                    DeadlineCase{"lengthened", 30, 0, Then::kReplace, 400, 390, 2000},
                    // Its first timer came due while nothing dispatched: only the new time counts.
                    DeadlineCase{"replaced_when_due", 10, 100, Then::kReplace, 400, 390, 2000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Deadlines, EachTargetHasItsOwn) {
  std::vector<std::string> log;
  auto w = NoticeWindow::ForThisThread();
  Recorder a("a", log), b("b", log);
  const uint32_t ia = w->Add(&a), ib = w->Add(&b);
  w->SetDeadline(ia, 300);
  w->SetDeadline(ib, 50);
  w->ClearDeadline(ia + 1000);  // someone else's id: nothing
  ASSERT_TRUE(PumpUntil([&] { return a.deadlines > 0; }, 3000));
  EXPECT_EQ(log, (std::vector<std::string>{"b:deadline", "a:deadline"}));
  w->Remove(ia);
  w->Remove(ib);
}

// ---- turns

TEST(Turns, AreCoalescedUntilDispatched) {
  std::vector<std::string> log;
  auto w = NoticeWindow::ForThisThread();
  Recorder r("r", log);
  const uint32_t id = w->Add(&r);
  w->PostTurn(id);
  w->PostTurn(id);
  PumpFor(100);
  EXPECT_EQ(r.turns, 1);
  w->PostTurn(id);  // dispatched: a new post is a new turn
  PumpFor(100);
  EXPECT_EQ(r.turns, 2);
  w->Remove(id);
}

TEST(Turns, RunInTheirPlaceInTheQueue) {
  std::vector<std::string> log;
  g_app_log = &log;
  HWND app = AppWindow();
  ASSERT_NE(app, nullptr);
  auto w = NoticeWindow::ForThisThread();
  Recorder a("a", log), b("b", log);
  const uint32_t ia = w->Add(&a), ib = w->Add(&b);
  int reposts = 0;
  a.on_turn = [&] {
    if (reposts++ == 0) w->PostTurn(ia);  // behind what is queued by now, not inside this one
  };
  w->PostTurn(ia);
  PostMessageW(app, WM_APP, 1, 0);
  w->PostTurn(ib);
  w->PostTurn(ia);  // still queued: nothing new
  PostMessageW(app, WM_APP, 2, 0);
  PumpFor(200);
  EXPECT_EQ(log, (std::vector<std::string>{"a:turn", "app:1", "b:turn", "app:2", "a:turn"}));
  g_app_log = nullptr;
  DestroyWindow(app);
  w->Remove(ia);
  w->Remove(ib);
}

// ---- removal and re-entry

TEST(Remove, NothingQueuedReachesARemovedTarget) {
  std::vector<std::string> log;
  auto w = NoticeWindow::ForThisThread();
  Recorder gone("gone", log), kept("kept", log);
  const uint32_t ig = w->Add(&gone), ik = w->Add(&kept);
  Pair pg, pk;
  ConnectWatched(*w, ig, pg);
  ConnectWatched(*w, ik, pk);
  ASSERT_TRUE(PumpUntil([&] { return gone.notices > 0 && kept.notices > 0; }));
  PumpFor(200);  // whatever else the connects bring
  const int gone_notices = gone.notices, kept_notices = kept.notices;
  // A notice, a turn and a due deadline for each are queued; nothing is dispatched.
  SendText(pg.server, "data");
  SendText(pk.server, "data");
  w->PostTurn(ig);
  w->PostTurn(ik);
  w->SetDeadline(ig, 10);
  w->SetDeadline(ik, 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  w->Remove(ig);
  PumpFor(300);
  EXPECT_EQ(gone.notices, gone_notices);
  EXPECT_EQ(gone.turns, 0);
  EXPECT_EQ(gone.deadlines, 0);
  EXPECT_EQ(kept.notices, kept_notices + 1);
  EXPECT_EQ(kept.turns, 1);
  EXPECT_EQ(kept.deadlines, 1);
  w->Unwatch(pg.client);
  w->Unwatch(pk.client);
  w->Remove(ik);
}

struct StaleCase {
  const char* name;
  bool close_and_reuse;  // the handle may come back at once for another target's socket
};

class StaleNotice : public testing::TestWithParam<StaleCase> {};

TEST_P(StaleNotice, OfAnUnwatchedSocketIsDropped) {
  std::vector<std::string> log;
  auto w = NoticeWindow::ForThisThread();
  Recorder a("a", log), b("b", log);
  const uint32_t ia = w->Add(&a), ib = w->Add(&b);
  Pair p;
  ConnectWatched(*w, ia, p);
  ASSERT_TRUE(PumpUntil([&] { return a.notices > 0; }));
  PumpFor(100);
  SendText(p.server, "data");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its notice is queued now
  const int before = a.notices;
  w->Unwatch(p.client);
  TcpSocket next;
  if (GetParam().close_and_reuse) {
    p.client.Close();
    ASSERT_EQ(next.Create(), Error::kOk);
    ASSERT_EQ(w->Watch(next, ib), Error::kOk);
  }
  PumpFor(300);
  EXPECT_EQ(a.notices, before);
  if (next.IsOpen()) w->Unwatch(next);
  w->Remove(ia);
  w->Remove(ib);
}

INSTANTIATE_TEST_SUITE_P(Cases, StaleNotice,
                         testing::Values(StaleCase{"unwatched", false},
                                         StaleCase{"closed_and_reused", true}),
                         [](const auto& info) { return std::string(info.param.name); });

enum class Kind { kNotice, kDeadline, kTurn };
struct KindCase {
  const char* name;
  Kind kind;
};

class RemovesItself : public testing::TestWithParam<KindCase> {};

TEST_P(RemovesItself, InsideItsCallbackAndIsDeleted) {
  const KindCase& c = GetParam();
  std::vector<std::string> log;
  auto w = NoticeWindow::ForThisThread();
  auto self = std::make_unique<Recorder>("self", log);
  Recorder other("other", log);
  const uint32_t id = w->Add(self.get()), io = w->Add(&other);
  Pair p;
  if (c.kind == Kind::kNotice) ConnectWatched(*w, id, p);
  // Arms everything again, removes itself and deletes itself: none of it may come.
  auto leave = [&] {
    w->PostTurn(id);
    w->SetDeadline(id, 1);
    w->PostTurn(io);
    w->Remove(id);
    self.reset();
  };
  self->on_notice = self->on_deadline = self->on_turn = leave;
  if (c.kind == Kind::kDeadline) w->SetDeadline(id, 10);
  if (c.kind == Kind::kTurn) w->PostTurn(id);
  ASSERT_TRUE(PumpUntil([&] { return other.turns > 0; }));
  PumpFor(200);
  const std::string first = std::string("self:") + (c.kind == Kind::kNotice     ? "notice"
                                                    : c.kind == Kind::kDeadline ? "deadline"
                                                                                : "turn");
  EXPECT_EQ(log, (std::vector<std::string>{first, "other:turn"}));
  if (c.kind == Kind::kNotice) w->Unwatch(p.client);
  w->Remove(io);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RemovesItself,
                         testing::Values(KindCase{"notice", Kind::kNotice},
                                         KindCase{"deadline", Kind::kDeadline},
                                         KindCase{"turn", Kind::kTurn}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Reentry, ACallbackThatPumpsIsNotEnteredAgainButOthersRun) {
  std::vector<std::string> log;
  auto w = NoticeWindow::ForThisThread();
  Recorder busy("busy", log), other("other", log);
  const uint32_t ib = w->Add(&busy), io = w->Add(&other);
  int depth = 0, deepest = 0;
  busy.on_turn = [&] {
    ++depth;
    deepest = std::max(deepest, depth);
    if (busy.turns == 1) {
      w->PostTurn(ib);
      w->PostTurn(ib);  // owed already: still one
      w->SetDeadline(ib, 5);
      w->PostTurn(io);
      PumpFor(150);  // a modal loop inside the callback
      log.push_back("busy:returns");
    }
    --depth;
  };
  w->PostTurn(ib);
  PumpFor(300);
  EXPECT_EQ(deepest, 1);
  EXPECT_EQ(log, (std::vector<std::string>{"busy:turn", "other:turn", "busy:returns",
                                           "busy:deadline", "busy:turn"}));
  w->Remove(ib);
  w->Remove(io);
}

TEST(Reentry, AThrowingCallbackStaysInside) {
  std::vector<std::string> log;
  auto w = NoticeWindow::ForThisThread();
  Recorder r("r", log);
  const uint32_t id = w->Add(&r);
  r.on_turn = [] { throw std::runtime_error("inside a turn"); };
  r.on_deadline = [] { throw 42; };
  w->PostTurn(id);
  w->SetDeadline(id, 10);
  ASSERT_TRUE(PumpUntil([&] { return r.turns == 1 && r.deadlines == 1; }));
  w->PostTurn(id);
  EXPECT_TRUE(PumpUntil([&] { return r.turns == 2; }));
  w->Remove(id);
}

// ---- one window per thread, gone with its last holder

TEST(Window, IsSharedOnAThreadAndGoesWithItsLastHolder) {
  std::vector<std::string> log;
  auto first = NoticeWindow::ForThisThread();
  auto second = NoticeWindow::ForThisThread();
  EXPECT_EQ(first, second);
  Recorder a("a", log), b("b", log);
  const uint32_t ia = first->Add(&a), ib = second->Add(&b);
  EXPECT_NE(ia, ib);
  HWND hwnd = WindowBehind(*first, ia, a);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(WindowBehind(*second, ib, b), hwnd);
  wchar_t name[64] = {};
  ASSERT_GT(GetClassNameW(hwnd, name, 64), 0);
  EXPECT_EQ(OurMessageWindows(name), std::vector<HWND>{hwnd});
  auto module = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(hwnd, GWLP_HINSTANCE));
  WNDCLASSW wc{};
  EXPECT_TRUE(GetClassInfoW(module, name, &wc));

  // Another thread has a window of its own.
  HWND theirs = nullptr;
  std::thread([&] {
    auto w = NoticeWindow::ForThisThread();
    std::vector<std::string> their_log;
    Recorder t("t", their_log);
    theirs = WindowBehind(*w, w->Add(&t), t);
  }).join();
  EXPECT_NE(theirs, nullptr);
  EXPECT_NE(theirs, hwnd);
  EXPECT_FALSE(IsWindow(theirs));  // gone with that thread's last holder

  first->Remove(ia);
  first.reset();
  EXPECT_TRUE(IsWindow(hwnd));
  second->Remove(ib);
  second.reset();
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_TRUE(OurMessageWindows(name).empty());
  EXPECT_FALSE(GetClassInfoW(module, name, &wc));  // so the library can unload

  auto again = NoticeWindow::ForThisThread();  // and comes back on demand
  Recorder c("c", log);
  HWND renewed = WindowBehind(*again, again->Add(&c), c);
  EXPECT_NE(renewed, nullptr);
  EXPECT_TRUE(IsWindow(renewed));
}

TEST(Window, ACallbackMayLetGoOfItsLastHolder) {
  std::vector<std::string> log;
  auto w = NoticeWindow::ForThisThread();
  Recorder r("r", log);
  const uint32_t id = w->Add(&r);
  HWND hwnd = WindowBehind(*w, id, r);
  ASSERT_NE(hwnd, nullptr);
  w->SetDeadline(id, 10);
  r.on_turn = [&] {
    w->PostTurn(id);  // queued for a window about to go
    w.reset();
  };
  w->PostTurn(id);
  PumpFor(200);
  EXPECT_EQ(w, nullptr);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(r.turns, 2);  // the one that let go, and no later one
  EXPECT_EQ(r.deadlines, 0);
}

}  // namespace
