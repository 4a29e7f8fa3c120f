// Figures of the shipped Windows DLL as the 1C host holds it: loaded through the host kit, logged
// in to an exchange in this process, its events raised from the message loop of this thread.
// Run under Wine: bash cmake/wine-run.sh build/win32/bench/windows_figures.exe [options]
// Figure 2 runs the 100 000-event stream three times: without Linkedids, with them, and with
// them and the call journal on (TrackCalls before the login).
//   --dll PATH       another DLL than the one of this build
//   --only LIST      figures to run, e.g. 1,3 (default all: 1,2,3,4,5,6)
//   --calls N        dial blocks of figure 1 (default 1000)
//   --idle SECONDS   length of figure 3 (default 30)
// The loop here is the host's: PeekMessage, then DispatchMessageW timed, and a wait for the next
// message without spinning. Every time is steady_clock's, the clock the exchange stamps with.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/tls_front.h"
#include "tools/fake_exchange/exchange.h"
#include "tools/hostkit/hostkit.h"

namespace hk = dorvex::hostkit;
namespace fake = dorvex::fake;

namespace {

// Counts from the clock's own epoch, so only differences mean anything. The exchange's stamps pass
// through here too and can be subtracted from Now().
double Seconds(fake::Time t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }
double Now() { return Seconds(fake::Clock::now()); }

constexpr int kMethodLogIn = 0;
constexpr int kMethodOriginate = 1;
constexpr int kMethodTrackCalls = 2;
constexpr int kMethodTakeCallRecords = 3;
// Used both as the extension given at login and as the destination in each DialBegin, so the two
// cannot drift apart.
constexpr const char* kExtension = "102";

std::string Format(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
std::string Format(const char* format, ...) {
  // Holds 1023 characters and the terminator; longer text is cut, not overrun.
  char buf[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

void Print(const std::string& line) { hk::PrintLine(line); }

// ---- the host's loop --------------------------------------------------------------------

struct Pump {
  uint64_t messages = 0;
  uint64_t timer_messages = 0;
  double wall = 0;
  double dispatch = 0;
  double longest = 0;        // the longest single DispatchMessageW
  std::vector<double> took;  // every DispatchMessageW, in order
};

// Runs the loop for `seconds`, or until `done` holds (looked at after every dispatch).
void PumpFor(double seconds, Pump* p, const std::function<bool()>& done = {}) {
  const double start = Now();
  const double end = start + seconds;
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      const double before = Now();
      DispatchMessageW(&msg);
      const double took = Now() - before;
      p->dispatch += took;
      p->longest = std::max(p->longest, took);
      p->took.push_back(took);
      ++p->messages;
      if (msg.message == WM_TIMER) ++p->timer_messages;
      if (done && done()) break;
    }
    if (done && done()) break;
    const double left = end - Now();
    if (left <= 0) break;
    const DWORD wait = static_cast<DWORD>(std::min(left, 0.1) * 1000.0) + 1;
    MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
  p->wall += Now() - start;
}

// ---- statistics --------------------------------------------------------------------------

// Nearest rank: the smallest value with at least q of the values at or below it.
double Quantile(std::vector<double> v, double q) {
  // Zero here stands for no samples, not for a time; Spread tests for emptiness itself before it
  // prints.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Rounds up, with a little slack for floating-point error in the product. For 5 values and q
  // 0.5, 2.5 becomes 3.499999, so rank 3, the middle value; for 200 values and q 0.95 the rank is
  // 190.
  size_t rank = static_cast<size_t>(q * static_cast<double>(v.size()) + 0.999999);
  // Keeps the index in range at the ends: q of 0 would otherwise give rank 0 and read before the
  // first element.
  rank = std::clamp<size_t>(rank, 1, v.size());
  return v[rank - 1];
}

std::string Spread(const std::vector<double>& seconds) {
  if (seconds.empty()) return "no samples";
  return Format("p50 %.3f ms, p99 %.3f ms, max %.3f ms (n=%zu)", Quantile(seconds, 0.5) * 1e3,
                Quantile(seconds, 0.99) * 1e3,
                *std::max_element(seconds.begin(), seconds.end()) * 1e3, seconds.size());
}

const char* Verdict(bool met) { return met ? "goal met" : "GOAL MISSED"; }

// ---- the add-in as the host holds it ----------------------------------------------------

struct Event {
  // Taken with Now() as the observer is entered, so it compares directly with the exchange's
  // stamps.
  double at;
  std::string caller;
};

constexpr size_t kRecordedCalls = 1 << 16;

// One component: its own connection, whose observer notes when each event came.
class Component {
 public:
  explicit Component(hk::Module* module, hk::MemoryManager* mm) : module_(module), mm_(mm) {
    hk::ConnectionInit(&conn_);
    // The fake host records every call, three per incoming call on Windows: room for a whole
    // stream's, made now, so that its record's doubling (a copy of all it holds) is not timed as
    // one of the component's dispatches.
    conn_.calls->reserve(kRecordedCalls);
    conn_.observer = &Component::Observe;
    conn_.observer_context = this;
    if (module_->GetClassObject(u"TMyClass", &record_) != 1 || record_ == nullptr) {
      record_ = nullptr;
      return;
    }
    hk::SetMemManager(record_, mm);
    hk::Init(record_, &conn_);
  }
  ~Component() {
    Unload();
    hk::ConnectionDestroy(&conn_);
  }
  // Destroys the object, which closes its session.
  void Unload() {
    if (record_ != nullptr) module_->DestroyObject(&record_);
    record_ = nullptr;
  }

  bool LogIn(uint16_t port, const std::string& host = "127.0.0.1") {
    const std::u16string texts[5] = {hk::FromUtf8(host), hk::FromUtf8(std::to_string(port)),
                                     u"bench", u"bench", hk::FromUtf8(kExtension)};
    hk::Variant params[5], ret;
    for (int i = 0; i < 5; ++i) hk::VariantSetText(&params[i], texts[i].c_str());
    hk::VariantEmpty(&ret);
    // Success needs both: the call itself returned 1, and its result is a boolean holding true. A
    // false result or one of another type counts as a failed login.
    return record_ != nullptr && hk::CallAsFunc(record_, kMethodLogIn, &ret, params, 5) == 1 &&
           hk::TypeOf(ret) == hk::kVtBool && ret.bVal == 1;
  }

  // CallAsFunc(Originate); true when it answered true. `seconds` is how long the call took.
  bool Originate(int number, double* seconds) {
    const std::u16string texts[3] = {u"101", hk::FromUtf8(std::to_string(number)), u"test"};
    hk::Variant params[3], ret;
    for (int i = 0; i < 3; ++i) hk::VariantSetText(&params[i], texts[i].c_str());
    hk::VariantEmpty(&ret);
    const double before = Now();
    // There is no null check on record_ here, so call this only after LogIn has returned true. The
    // clock is read right around the call; building the parameters stays outside the time.
    const uint8_t ok = hk::CallAsFunc(record_, kMethodOriginate, &ret, params, 3);
    *seconds = Now() - before;
    return ok == 1 && hk::TypeOf(ret) == hk::kVtBool && ret.bVal == 1;
  }

  // The call journal on or off; true when the method answered true.
  bool TrackCalls(bool on) {
    hk::Variant param, ret;
    hk::VariantSetBool(&param, on);
    hk::VariantEmpty(&ret);
    return record_ != nullptr && hk::CallAsFunc(record_, kMethodTrackCalls, &ret, &param, 1) == 1 &&
           hk::TypeOf(ret) == hk::kVtBool && ret.bVal == 1;
  }
  // The waiting records' JSON, taken; its length in characters (0 when the call failed).
  size_t TakeCallRecords() {
    hk::Variant ret;
    hk::VariantEmpty(&ret);
    if (record_ == nullptr ||
        hk::CallAsFunc(record_, kMethodTakeCallRecords, &ret, nullptr, 0) != 1 ||
        hk::TypeOf(ret) != hk::kVtPwstr) {
      return 0;
    }
    const size_t length = hk::VariantText(ret).size();
    hk::MemoryRelease(mm_, ret.str.ptr);
    return length;
  }

  // The incoming calls' events ("New"); the journal's nudges are counted apart.
  const std::vector<Event>& Events() const { return events_; }
  size_t Nudges() const { return nudges_; }
  size_t Errors() const { return hk::ConnectionCount(&conn_, hk::CallKind::kAddError); }
  void ForgetCalls() { hk::ConnectionClear(&conn_); }

 private:
  static void Observe(void* self, const hk::ConnectionCall& call) {
    if (call.kind != hk::CallKind::kExternalEvent) return;
    if (call.text == u"Call") {
      ++static_cast<Component*>(self)->nudges_;
      return;
    }
    static_cast<Component*>(self)->events_.push_back({Now(), hk::ToUtf8(call.data)});
  }

  hk::Module* module_;
  hk::MemoryManager* mm_;
  hk::Connection conn_{};
  hk::Record* record_ = nullptr;
  std::vector<Event> events_;
  size_t nudges_ = 0;
};

// ---- what the exchange writes, in Asterisk 20's shapes --------------------------------------

std::string Uid(uint64_t n) { return "1797896180." + std::to_string(n); }

// Eight hex digits, padded with zeros: 255 gives 000000ff.
std::string ChannelId(uint64_t n) { return Format("%08llx", static_cast<unsigned long long>(n)); }

// A DialBegin from `caller` to the watched extension; `linkedid` adds the Linkedid lines.
std::string DialBegin(const std::string& caller, uint64_t n, bool linkedid) {
  // Call n takes identifiers 2n and 2n+1 for its two channels, so neighbouring calls share none:
  // call 7 has 14 and 15, call 8 has 16 and 17.
  std::string b = "Event: DialBegin\r\nPrivilege: call,all\r\nChannel: SIP/" + caller + "-" +
                  ChannelId(2 * n) +
                  "\r\nChannelState: 4\r\nChannelStateDesc: Ring\r\nCallerIDNum: " + caller +
                  "\r\nCallerIDName: Operator " + caller +
                  "\r\nConnectedLineNum: <unknown>\r\nConnectedLineName: <unknown>\r\n"
                  "Language: en\r\nAccountCode: \r\nContext: test\r\nExten: 2002\r\n"
                  "Priority: 1\r\nUniqueid: " +
                  Uid(2 * n) + "\r\n";
  if (linkedid) b += "Linkedid: " + Uid(2 * n) + "\r\n";
  b += std::string("DestChannel: SIP/") + kExtension + "-" + ChannelId(2 * n + 1) +
       "\r\nDestChannelState: 0\r\nDestChannelStateDesc: Down\r\nDestCallerIDNum: 2002\r\n"
       "DestCallerIDName: <unknown>\r\nDestConnectedLineNum: " +
       caller + "\r\nDestConnectedLineName: Operator " + caller +
       "\r\nDestLanguage: en\r\nDestAccountCode: \r\nDestContext: test\r\nDestExten: 2002\r\n"
       "DestPriority: 1\r\nDestUniqueid: " +
       Uid(2 * n + 1) + "\r\n";
  if (linkedid) b += "DestLinkedid: " + Uid(2 * n) + "\r\n";
  b += std::string("DialString: ") + kExtension + "\r\n\r\n";
  return b;
}

// The events around a dial, alternately a Newexten and a VarSet.
std::string Other(uint64_t n, int k) {
  // Shares channel and Uniqueid with the DialBegin of the same n, so the events read as one call.
  // k only moves the Priority line and picks the event type.
  const std::string head =
      "Privilege: dialplan,all\r\nChannel: SIP/101-" + ChannelId(2 * n) +
      "\r\nChannelState: 4\r\nChannelStateDesc: Ring\r\nCallerIDNum: 101\r\n"
      "CallerIDName: Operator 101\r\nConnectedLineNum: <unknown>\r\nConnectedLineName: "
      "<unknown>\r\nLanguage: en\r\nAccountCode: \r\nContext: test\r\nExten: 2002\r\n"
      "Priority: " +
      std::to_string(1 + k) + "\r\nUniqueid: " + Uid(2 * n) + "\r\nLinkedid: " + Uid(2 * n) +
      "\r\n";
  if (k % 2 == 0) {
    return "Event: Newexten\r\n" + head +
           "Extension: 2002\r\nApplication: Dial\r\nAppData: SIP/102,10\r\n\r\n";
  }
  return "Event: VarSet\r\n" + head + "Variable: SIPURI\r\nValue: sip:sipp@127.0.0.1:5080\r\n\r\n";
}

// ---- the figures ---------------------------------------------------------------------------

struct Bench {
  hk::Module module{};
  hk::MemoryManager mm{};
  int calls = 1000;
  double idle_seconds = 30;
};

// A fresh exchange and component, logged in, the login's own messages dispatched.
struct Session {
  explicit Session(Bench& b, bool tracking = false) : component(&b.module, &b.mm) {
    logged_in = (!tracking || component.TrackCalls(true)) && component.LogIn(exchange.Port());
    Pump settle;
    PumpFor(0.3, &settle);
  }
  fake::Exchange exchange;
  Component component;
  bool logged_in = false;
};

void DialLatency(Bench& b) {
  Session s(b);
  if (!s.logged_in) return Print("figure 1: login failed");
  std::vector<std::string> blocks;
  // The caller number carries the block's index: an event from 20007 is matched with starts[7]
  // below.
  for (int i = 0; i < b.calls; ++i) blocks.push_back(DialBegin(std::to_string(20000 + i), i, true));
  // Written from a thread of its own: this one is the host's and pumps meanwhile.
  std::vector<double> starts(blocks.size(), 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const fake::Time first = fake::Clock::now();
    for (size_t i = 0; i < blocks.size() && !stop; ++i) {
      // Each block is timed from the first, not from the one before, so delays do not add up:
      // block 200 is due at 1 s.
      std::this_thread::sleep_until(first + std::chrono::microseconds(5000) * i);
      const fake::Exchange::Sent sent = s.exchange.Write(blocks[i]);
      if (sent.lines > 0) starts[i] = Seconds(sent.writing);
    }
  });
  Pump p;
  const size_t want = static_cast<size_t>(b.calls);
  // The blocks take 5 ms each, with 10 s on top for stragglers. For 1000 blocks that is at most
  // about 15 s, and the loop ends sooner once all events are in.
  PumpFor(b.calls * 0.005 + 10, &p, [&] { return s.component.Events().size() >= want; });
  // Goes on a little after the last expected event, so that surplus ones are seen too.
  PumpFor(0.2, &p);
  // Matters when the time ran out first: the writer then gives up the remaining blocks and the
  // join returns soon.
  stop = true;
  writer.join();
  std::vector<double> latency;
  size_t unknown = 0;
  for (const Event& e : s.component.Events()) {
    // Text that is not a number reads as 0, which makes the index negative, so it counts as
    // unmatched and does not index out of range.
    const int i = std::atoi(e.caller.c_str()) - 20000;
    if (i < 0 || i >= b.calls || starts[i] == 0) {
      ++unknown;
      continue;
    }
    latency.push_back(e.at - starts[i]);
  }
  Print(
      Format("figure 1: dial block -> ExternalEvent, %d Asterisk 20 DialBegin blocks (with "
             "Linkedid) 5 ms apart: %s; %s (p99 <= 2 ms)",
             b.calls, Spread(latency).c_str(), Verdict(Quantile(latency, 0.99) <= 0.002)));
  Print(Format("  raised %zu of %d (%zu unmatched), longest dispatch %.3f ms, %llu messages",
               latency.size(), b.calls, unknown, p.longest * 1e3,
               static_cast<unsigned long long>(p.messages)));
  Print(
      "  measured: the exchange's steady_clock as it handed each block to the system, to the "
      "host's ExternalEvent entry on the same clock, in this process");
}

void Stream(Bench& b, bool linkedid, bool tracking = false) {
  Session s(b, tracking);
  const char* name = tracking   ? "DialBegin with Linkedid, call journal on"
                     : linkedid ? "DialBegin with Linkedid"
                                : "DialBegin without Linkedid";
  if (!s.logged_in) return Print(Format("figure 2 (%s): login failed", name));
  constexpr int kEvents = 100000;
  std::string stream;
  stream.reserve(kEvents * 420);
  int dials = 0;
  for (int i = 0; i < kEvents; ++i) {
    const uint64_t n = static_cast<uint64_t>(i / 10);
    if (i % 10 == 9) {
      stream += DialBegin(std::to_string(30000 + dials++), n, linkedid);
    } else {
      stream += Other(n, i % 10);
    }
  }
  const size_t bytes = stream.size();
  fake::Exchange::Sent sent{};
  std::atomic<bool> written{false};
  Pump p;
  std::thread writer([&] {
    sent = s.exchange.Write(stream);
    written = true;
  });
  const size_t want = static_cast<size_t>(dials);
  PumpFor(60, &p, [&] { return s.component.Events().size() >= want; });
  const size_t raised_by_then = s.component.Events().size();
  const double last = raised_by_then > 0 ? s.component.Events().back().at : 0;
  const Pump drained = p;
  PumpFor(0.5, &p);  // an extra event would show now
  for (int i = 0; i < 50 && !written; ++i) PumpFor(0.1, &p);
  const bool all_handed = written;
  if (!all_handed) s.component.Unload();  // the write ends with the session
  writer.join();
  const double first = Seconds(sent.writing);
  const double handed = all_handed ? Seconds(sent.handed) - first : -1;
  std::set<std::string> distinct;
  for (const Event& e : s.component.Events()) distinct.insert(e.caller);
  const double took = last - first;
  const bool met = all_handed && raised_by_then == want && took <= 1.0 && drained.longest <= 0.005;
  Print(
      Format("figure 2 (%s): %d events (%d dial blocks), %.1f MB written as fast as the socket "
             "took it: first byte -> last event %.3f s, all bytes handed to the system after "
             "%.3f s; raised %zu (%zu distinct callers) of %d; longest dispatch %.3f ms over "
             "%llu messages, dispatch total %.3f s; %s (drained <= 1 s, no dispatch > 5 ms)",
             name, kEvents, dials, bytes / 1e6, took, handed, s.component.Events().size(),
             distinct.size(), dials, drained.longest * 1e3,
             static_cast<unsigned long long>(drained.messages), drained.dispatch, Verdict(met)));
  // Whether the longest is one of a kind or the top of many alike.
  std::vector<double> slowest = drained.took;
  std::sort(slowest.begin(), slowest.end(), std::greater<>());
  slowest.resize(std::min<size_t>(slowest.size(), 5));
  std::string top;
  for (double t : slowest) top += Format(" %.3f", t * 1e3);
  const size_t at = static_cast<size_t>(std::max_element(drained.took.begin(), drained.took.end()) -
                                        drained.took.begin());
  Print(
      Format("  dispatch: p50 %.3f ms, p99 %.3f ms; the five longest (ms):%s; the longest was "
             "message %zu of %zu",
             Quantile(drained.took, 0.5) * 1e3, Quantile(drained.took, 0.99) * 1e3, top.c_str(),
             at + 1, drained.took.size()));
  if (tracking) {
    const size_t nudges = s.component.Nudges();
    const size_t json = s.component.TakeCallRecords();
    Print(
        Format("  journal: %zu nudges raised, the records taken afterwards %zu characters of JSON",
               nudges, json));
  }
  Print(
      "  measured: the exchange's steady_clock as it handed the first byte to the system, to "
      "the host's last ExternalEvent entry; dispatch times around each DispatchMessageW of this "
      "loop, while it drained; events counted again 0.5 s later");
}

void Idle(Bench& b) {
  Session s(b);
  if (!s.logged_in) return Print("figure 3: login failed");
  // First logins and keep-alives alike, on every connection.
  auto login_requests = [&] {
    const std::string in = s.exchange.Received();
    int n = 0;
    for (size_t at = in.find("Action: login"); at != std::string::npos;
         at = in.find("Action: login", at + 1)) {
      ++n;
    }
    return n;
  };
  const int requests_before = login_requests();
  Pump p;
  PumpFor(b.idle_seconds, &p);
  const double occupancy = p.dispatch / p.wall;
  // Scaled by the time really spent, which can exceed the requested length slightly: 12 messages
  // in 60 s count as 6 per 30 s.
  const double wakeups_per_30 = p.messages * 30.0 / p.wall;
  Print(
      Format("figure 3: idle, logged in, %.1f s of real time: %llu messages dispatched "
             "(%.1f per 30 s), %llu of them WM_TIMER; dispatch %.6f s of %.3f s wall, "
             "occupancy %.4f %%; keep-alive logins answered meanwhile: %d, connections %d; "
             "%s (<= 7 wake-ups per 30 s, occupancy <= 0.5 %%)",
             p.wall, static_cast<unsigned long long>(p.messages), wakeups_per_30,
             static_cast<unsigned long long>(p.timer_messages), p.dispatch, p.wall, occupancy * 100,
             login_requests() - requests_before, s.exchange.Accepted(),
             Verdict(wakeups_per_30 <= 7 && occupancy <= 0.005)));
  Print(
      "  measured: every message this loop took off the queue and dispatched, counted from the "
      "end of the login's settling; occupancy = time inside DispatchMessageW / wall time");
}

void Drop(Bench& b) {
  Session s(b);
  if (!s.logged_in) return Print("figure 4: login failed");
  // Before the end, so that no reconnect can be answered in between.
  s.exchange.Behave({fake::Answers::kNone});
  s.exchange.EndSessions(false);
  Pump p;
  PumpFor(3.0, &p);
  // One is taken off the accepted connections below for the session's first login, which leaves
  // the reconnects.
  Print(
      Format("figure 4: the exchange closed the session, then greets new connections and never "
             "answers their login; 3 s pumped: longest dispatch %.3f ms, %llu messages "
             "(%llu WM_TIMER), dispatch total %.3f s, reconnects accepted %d; %s (<= 5 ms)",
             p.longest * 1e3, static_cast<unsigned long long>(p.messages),
             static_cast<unsigned long long>(p.timer_messages), p.dispatch,
             s.exchange.Accepted() - 1, Verdict(p.longest <= 0.005)));
  Print("  measured: steady_clock around each DispatchMessageW from the drop on");
}

void Originate(Bench& b) {
  Session s(b);
  if (!s.logged_in) return Print("figure 5: login failed");
  constexpr int kCalls = 2000;
  struct Calls {
    std::vector<double> all, accepted, refused;
    int first_refused = -1;                    // the number of the first refused call
    std::vector<std::pair<double, int>> slow;  // calls over 5 ms: time, number
  };
  // Calls until `calls` have run, or `stop_after_refusals` were refused, or `seconds` passed.
  auto run = [&](int calls, size_t stop_after_refusals, double seconds, Calls* out) {
    const double end = Now() + seconds;
    for (int i = 0; i < calls && out->refused.size() < stop_after_refusals && Now() < end; ++i) {
      double t = 0;
      // The dialled numbers run from 4000 to 4999 and start again, so equal ones are 1000 calls
      // apart.
      if (!s.component.Originate(4000 + i % 1000, &t)) {
        // The index counts from 0 within this run, and -1 stays when nothing was refused.
        if (out->refused.empty()) out->first_refused = i;
        out->refused.push_back(t);
      } else {
        out->accepted.push_back(t);
      }
      out->all.push_back(t);
      if (t > 0.005) out->slow.emplace_back(t, i);
      Pump p;
      // Zero seconds: dispatches what is queued and goes on, so the component gets its turn
      // between calls without pauses that would thin out the load.
      PumpFor(0, &p);  // what came meanwhile, without waiting
    }
  };
  auto slow = [](const Calls& c) {
    std::string out;
    for (const auto& [t, i] : c.slow) out += Format(" #%d %.1f ms", i, t * 1e3);
    return out.empty() ? std::string(" none") : out;
  };
  Calls reading;
  // The refusal limit is one above the number of calls, so refusals cannot end this run; only the
  // 2000 calls or the 60 s do.
  run(kCalls, kCalls + 1, 60, &reading);
  Pump settle;
  PumpFor(0.5, &settle);
  Print(
      Format("figure 5a: CallAsFunc(Originate) while logged in, the exchange reading and "
             "answering: %s; refused %zu of %zu; calls over 5 ms:%s",
             Spread(reading.all).c_str(), reading.refused.size(), reading.all.size(),
             slow(reading).c_str()));
  s.exchange.Behave({.read = false});
  PumpFor(0.1, &settle);
  Calls stalled;
  // Both baselines are taken after the settling above, so that only what the stalled run causes is
  // counted.
  const size_t errors_before = s.component.Errors();
  const int accepted_before = s.exchange.Accepted();
  // Until the system's buffers and the component's 64 KiB are full and refusals come.
  run(200000, 200, 8.0, &stalled);
  const size_t errors = s.component.Errors() - errors_before;
  // A reconnect would have raised the accepted count. Staying equal shows that the refusals came
  // on the connection the run started with.
  const bool same_session = s.exchange.Accepted() == accepted_before;
  // Back to the default behaviour before the session is torn down, with a second for the backlog
  // to move.
  s.exchange.Behave({});
  PumpFor(1.0, &settle);
  Print(
      Format("figure 5b: CallAsFunc(Originate) while the exchange does not read, the accepted "
             "ones: %s; refused %zu of %zu, the first refusal at call %d (error records %zu); "
             "the refused ones: %s; the same session throughout: %s; calls over 5 ms:%s",
             Spread(stalled.accepted).c_str(), stalled.refused.size(), stalled.all.size(),
             stalled.first_refused, errors, Spread(stalled.refused).c_str(),
             same_session ? "yes" : "no", slow(stalled).c_str()));
  Print(
      "  measured: steady_clock around each CallAsFunc; between calls the messages already "
      "queued are dispatched, without waiting");
}

std::string LoadAverage() {
  // Under Wine the host's files show through drive Z.
  FILE* f = std::fopen("Z:\\proc\\loadavg", "r");
  if (f == nullptr) return "unknown";
  char buf[128] = {};
  // One byte less than the buffer, which starts zeroed.
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string s(buf, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

// The initialisation over TLS, through the TLS front before an exchange in this process: with
// the certificate checked against the Windows store (the front's test CA added to it for the
// run) and pinned, beside plain. Each is a fresh object, initialised and destroyed.
void TlsInitialise(Bench& b) {
  dorvex::test::TlsFront front;
  std::string error;
  if (!front.Start(error) || !front.TrustCa()) return Print("figure 6: no TLS front: " + error);
  fake::Exchange exchange;
  using Cert = dorvex::test::TlsFront::Cert;
  const uint16_t trusted =
      front.Route(exchange.Port(), Cert::kTrusted, dorvex::test::TlsFront::Mode::kPass);
  const uint16_t self =
      front.Route(exchange.Port(), Cert::kSelfSigned, dorvex::test::TlsFront::Mode::kPass);
  struct Way {
    const char* what;
    std::string host;
    uint16_t port;
  };
  const Way ways[] = {
      {"plain", "127.0.0.1", exchange.Port()},
      {"TLS, checked", "tls://localhost", trusted},
      {"TLS, pinned", "tls://127.0.0.1?sha256=" + front.Sha256(Cert::kSelfSigned), self},
  };
  for (const Way& w : ways) {
    std::vector<double> took;
    int refused = 0;
    for (int i = 0; i < 200; ++i) {
      Component c(&b.module, &b.mm);
      const double before = Now();
      if (!c.LogIn(w.port, w.host)) ++refused;
      took.push_back(Now() - before);
    }
    std::sort(took.begin(), took.end());
    const double p95 = Quantile(took, 0.95);
    Print(Format("figure 6: initialisation, %s: p95 %.3f ms, %s, refused %d; %s (p95 <= 20 ms)",
                 w.what, p95 * 1e3, Spread(took).c_str(), refused, Verdict(p95 <= 0.020)));
  }
  Print("  measured: steady_clock around CallAsFunc of the login method, 200 fresh objects each");
}

int main(int argc, char** argv) {
  Bench b;
  std::string dll = DORVEX_SHIPPED_PATH;
  std::string only = "1,2,3,4,5,6";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--dll") {
      dll = argv[i + 1];
    } else if (opt == "--only") {
      only = argv[i + 1];
    } else if (opt == "--calls") {
      b.calls = std::max(1, std::atoi(argv[i + 1]));
    } else if (opt == "--idle") {
      b.idle_seconds = std::max(1.0, std::atof(argv[i + 1]));
    } else {
      Print("unknown option " + opt);
      return 2;
    }
  }
  if (!hk::ModuleLoad(&b.module, hk::HostPath(dll).c_str())) {
    Print(std::string("cannot load ") + dll + ": " + b.module.error);
    return 1;
  }
  hk::MemoryManagerInit(&b.mm);
  Print(Format("%s, %d-bit; load average at start: %s", dll.c_str(),
               static_cast<int>(sizeof(void*) * 8), LoadAverage().c_str()));
  auto wanted = [&](char figure) { return only.find(figure) != std::string::npos; };
  if (wanted('1')) DialLatency(b);
  if (wanted('2')) {
    Stream(b, false);
    Stream(b, true);
    Stream(b, true, true);
  }
  if (wanted('3')) Idle(b);
  if (wanted('4')) Drop(b);
  if (wanted('5')) Originate(b);
  if (wanted('6')) TlsInitialise(b);
  Print("load average at end: " + LoadAverage());
  hk::MemoryManagerFreeAll(&b.mm);
  hk::ModuleFree(&b.module);
  return 0;
}
