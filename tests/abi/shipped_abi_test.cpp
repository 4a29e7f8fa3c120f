// The shipped add-in seen from the host: class TMyClass of extension "ExecExtention", its two
// functions, and the component at work against a fake exchange in this process: the login,
// an Originate, an incoming call raised as an external event, and the re-login after the
// exchange drops the connection. On Windows the events come from the notices and the timer that the
// host's message loop dispatches; on Linux from the component's own thread, one at a time,
// and none once Done or DestroyObject has returned.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "abi/host_fixture.h"
#include "tools/fake_exchange/exchange.h"

namespace dorvex::abi_test {
namespace {

using hk::Record;
using hk::Variant;

std::string U8(const char16_t* text) { return hk::ToUtf8(hk::Text(text)); }
std::string U8(const std::u16string& text) { return hk::ToUtf8(text); }

constexpr unsigned char kFill = 0xA5;
enum Method {
  kInit = 0,
  kOriginate = 1,
  kTrackCalls = 2,
  kTakeCallRecords = 3,
  kCall = 4,
  kMethods = 5
};

void* TableOf(Record* r, int which) { return *static_cast<void**>(hk::Interface(r, which)); }

// The DLL of this build, or the one DORVEX_ADDIN_DLL names (the package check runs this test
// against the DLLs unpacked from the add-in package).
const char* ShippedPath() {
  const char* path = std::getenv("DORVEX_ADDIN_DLL");
  return path && *path ? path : DORVEX_SHIPPED_PATH;
}

class ShippedTest : public HostTest {
 protected:
  ShippedTest() : HostTest(ShippedPath()) {}

  // Calls a method with text parameters; returns CallAsFunc's byte and leaves the value in
  // `ret`.
  uint8_t Call(Record* r, int32_t num, std::initializer_list<std::u16string> args, Variant* ret) {
    std::vector<std::u16string> texts(args);
    std::vector<Variant> params(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) hk::VariantSetText(&params[i], texts[i].c_str());
    hk::VariantEmpty(ret);
    return hk::CallAsFunc(r, num, ret, params.data(), static_cast<int32_t>(params.size()));
  }

  // The login method's value: true when the exchange accepted the login.
  bool Login(Record* r, uint16_t port, const char16_t* login, const char16_t* secret,
             const char16_t* extension, const char16_t* host = u"127.0.0.1") {
    Variant ret;
    const std::u16string p = hk::FromUtf8(std::to_string(port));
    EXPECT_EQ(1, Call(r, kInit, {host, p, login, secret, extension}, &ret));
    EXPECT_EQ(hk::kVtBool, hk::TypeOf(ret));
    return ret.bVal == 1;
  }
};

using dorvex::fake::Exchange;

// The login as the component writes it, with its action terminator.
const std::string kDemoLogin = "Action: login\r\nUsername: demo\r\nSecret: demo-secret\r\n\r\n";

// What the exchange has received, once at least `size` bytes have come (or 2 s passed).
std::string ReceivedAtLeast(const Exchange& server, size_t size) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (server.Received().size() < size && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return server.Received();
}

dorvex::fake::ExchangeOptions Credentials(
    bool calls, dorvex::fake::DialStyle style = dorvex::fake::DialStyle::kOld) {
  dorvex::fake::ExchangeOptions o;
  o.check_credentials = true;
  o.login = "demo";
  o.secret = "demo-secret";
  o.call_after_originate = calls;
  o.dial_style = style;
  return o;
}

// ---- what the host sees of the class --------------------------------------------------------

TEST_F(ShippedTest, OneClassUnderItsExactName) {
  EXPECT_EQ("TMyClass", U8(module_.GetClassNames()));
  for (const char16_t* name : {u"tmyclass", u"TMYCLASS", u"TMy", u"TMyClass ", u"", u"My1C82ext"}) {
    Record* r = reinterpret_cast<Record*>(static_cast<uintptr_t>(0x5A5A5A50u));
    EXPECT_EQ(0, module_.GetClassObject(name, &r)) << U8(name);
    EXPECT_EQ(reinterpret_cast<Record*>(static_cast<uintptr_t>(0x5A5A5A50u)), r);
  }
  Record* r = Create(u"TMyClass");
  ASSERT_NE(nullptr, r);
  for (int i = 0; i < hk::kInterfaces; ++i) {
    ASSERT_NE(nullptr, hk::Interface(r, i)) << i;
    EXPECT_TRUE(hk::ModuleContains(&module_, TableOf(r, i))) << i;
  }
#if defined(_WIN32)
  EXPECT_EQ(nullptr, r->word[3]);
  ASSERT_NE(nullptr, r->word[4]);
  EXPECT_EQ(r->word[4], r->word[5]);
  EXPECT_EQ(r->word[4], r->word[6]);
  EXPECT_EQ(reinterpret_cast<void*>(module_.GetClassObject), hk::ModuleOrdinal(&module_, 1));
  EXPECT_EQ(reinterpret_cast<void*>(module_.GetClassNames), hk::ModuleOrdinal(&module_, 2));
  EXPECT_EQ(reinterpret_cast<void*>(module_.DestroyObject), hk::ModuleOrdinal(&module_, 3));
#endif
}

TEST_F(ShippedTest, DescribesFiveFunctionsAndNoProperties) {
  Record* r = Create(u"TMyClass");
  ASSERT_NE(nullptr, r);
  char16_t* ext = reinterpret_cast<char16_t*>(static_cast<uintptr_t>(0x5A5A5A50u));
  EXPECT_EQ(1, hk::RegisterExtensionAs(r, &ext));
  EXPECT_EQ(nullptr, ext) << "no memory manager yet";
  EXPECT_EQ(nullptr, hk::GetMethodName(r, kInit, 0));
  ASSERT_EQ(1, hk::SetMemManager(r, &mm_));
  ASSERT_EQ(1, hk::Init(r, &conn_));
  EXPECT_EQ(2000, hk::GetInfo(r));
  EXPECT_EQ(1, hk::RegisterExtensionAs(r, &ext));
  EXPECT_EQ("ExecExtention", U8(TakeHostText(ext)));
  EXPECT_EQ(kMethods, hk::GetNMethods(r));
  EXPECT_EQ(0, hk::GetNProps(r));

  struct Find {
    const char16_t* name;
    int32_t num;
  };
  const Find finds[] = {{u"ExternalEvent", kInit},
                        {u"Инициализировать", kInit},
                        {u"Originate", kOriginate},
                        {u"Оригинация", kOriginate},
                        {u"TrackCalls", kTrackCalls},
                        {u"ОтслеживатьЗвонки", kTrackCalls},
                        {u"TakeCallRecords", kTakeCallRecords},
                        {u"ПолучитьЗаписиЗвонков", kTakeCallRecords},
                        {u"Call", kCall},
                        {u"Позвонить", kCall},
                        {u"call", -1},
                        {u"externalevent", -1},
                        {u"ИНИЦИАЛИЗИРОВАТЬ", -1},
                        {u"originate", -1},
                        {u"оригинация", -1},
                        {u"", -1},
                        {nullptr, -1},
                        {u"Init", -1}};
  for (const Find& f : finds) {
    EXPECT_EQ(f.num, hk::FindMethod(r, f.name)) << (f.name ? U8(f.name) : "(null)");
    EXPECT_EQ(-1, hk::FindProp(r, f.name)) << (f.name ? U8(f.name) : "(null)");
  }

  struct Name {
    int32_t num, alias;
    const char* name;
  };
  const Name names[] = {{kInit, 0, "ExternalEvent"},
                        {kInit, 1, "Инициализировать"},
                        {kOriginate, 0, "Originate"},
                        {kOriginate, 1, "Оригинация"},
                        {kOriginate, 5, "Оригинация"},
                        {kTrackCalls, 0, "TrackCalls"},
                        {kTrackCalls, 1, "ОтслеживатьЗвонки"},
                        {kTakeCallRecords, 0, "TakeCallRecords"},
                        {kTakeCallRecords, 1, "ПолучитьЗаписиЗвонков"},
                        {kCall, 0, "Call"},
                        {kCall, 1, "Позвонить"},
                        {kMethods, 0, nullptr},
                        {-1, 1, nullptr}};
  for (const Name& n : names) {
    SCOPED_TRACE(testing::Message() << n.num << "/" << n.alias);
    const char16_t* got = hk::GetMethodName(r, n.num, n.alias);
    if (n.name == nullptr) {
      EXPECT_EQ(nullptr, got);
    } else {
      EXPECT_EQ(n.name, U8(TakeHostText(got)));
    }
  }
  EXPECT_EQ(nullptr, hk::GetPropName(r, 0, 0));

  struct Shape {
    int32_t num, params;
    uint8_t has_ret;
  };
  const Shape shapes[] = {
      {kInit, 5, 1}, {kOriginate, 3, 1}, {kTrackCalls, 1, 1}, {kTakeCallRecords, 0, 1},
      {kCall, 3, 1}, {kMethods, 0, 0},   {-1, 0, 0}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.num);
    EXPECT_EQ(s.params, hk::GetNParams(r, s.num));
    EXPECT_EQ(s.has_ret, hk::HasRetVal(r, s.num));
    Variant v;
    for (int32_t param = -1; param <= 5; ++param) {
      hk::VariantFill(&v, kFill);
      EXPECT_EQ(0, hk::GetParamDefValue(r, s.num, param, &v)) << "param " << param;
      EXPECT_TRUE(hk::VariantIsFilled(v, kFill));
    }
  }
  // Numbers out of range run nothing.
  Variant ret;
  for (int32_t num : {int32_t{kMethods}, -1}) {
    hk::VariantFill(&ret, kFill);
    EXPECT_EQ(0, hk::CallAsFunc(r, num, &ret, nullptr, 0));
    EXPECT_TRUE(hk::VariantIsFilled(ret, kFill));
    EXPECT_EQ(0, hk::CallAsProc(r, num, nullptr, 0));
  }
  EXPECT_EQ(0, hk::IsPropReadable(r, 0));
  EXPECT_EQ(0, hk::IsPropWritable(r, 0));
  EXPECT_EQ(0u, mm_.live);
  EXPECT_TRUE(hk::ConnectionCalls(&conn_).empty());
}

// ---- the component without an exchange ------------------------------------------------------

TEST_F(ShippedTest, LoginWithABadPortAnswersFalseWithoutAnError) {
  Record* r = Attached(u"TMyClass");
  ASSERT_NE(nullptr, r);
  for (const char16_t* port : {u"", u"port", u"50 38"}) {
    SCOPED_TRACE(U8(port));
    Variant ret;
    EXPECT_EQ(1, Call(r, kInit, {u"127.0.0.1", port, u"demo", u"demo-secret", u"102"}, &ret));
    EXPECT_EQ(hk::kVtBool, hk::TypeOf(ret));
    EXPECT_EQ(0, ret.bVal);
  }
  // A number instead of a text reads as empty text: the same refusal.
  Variant params[5], ret;
  const char16_t* texts[5] = {u"127.0.0.1", nullptr, u"demo", u"demo-secret", u"102"};
  for (int i = 0; i < 5; ++i) {
    if (texts[i] != nullptr) {
      hk::VariantSetText(&params[i], texts[i]);
    } else {
      hk::VariantSetInt(&params[i], 5038);
    }
  }
  hk::VariantEmpty(&ret);
  EXPECT_EQ(1, hk::CallAsFunc(r, kInit, &ret, params, 5));
  EXPECT_EQ(hk::kVtBool, hk::TypeOf(ret));
  EXPECT_EQ(0, ret.bVal);
  EXPECT_TRUE(hk::ConnectionCalls(&conn_).empty()) << "a failed login is a value, not an error";
}

TEST_F(ShippedTest, OriginateWithoutAConnectionIsAnErrorRecord) {
  Record* r = Attached(u"TMyClass");
  ASSERT_NE(nullptr, r);
  Variant ret;
  EXPECT_EQ(0, Call(r, kOriginate, {u"101", u"102", u"from-internal"}, &ret));
  EXPECT_EQ(hk::kVtEmpty, hk::TypeOf(ret)) << "no value when the write failed";
  const auto calls = hk::ConnectionCalls(&conn_);
  ASSERT_EQ(1u, calls.size());
  const hk::ConnectionCall& c = calls.front();
  EXPECT_EQ(hk::CallKind::kAddError, c.kind);
  EXPECT_EQ(1006, c.code);
  EXPECT_EQ(U8(kErrorSource), U8(c.source));
  EXPECT_EQ("Not Connected", U8(c.text));
  EXPECT_EQ(kEFail, c.scode);
}

// ---- the component against an exchange ------------------------------------------------------

TEST_F(ShippedTest, LoginIsAcceptedOrRefusedByTheExchange) {
  Exchange exchange({.protocol = Credentials(false)});
  Record* r = Attached(u"TMyClass");
  ASSERT_NE(nullptr, r);
  EXPECT_TRUE(Login(r, exchange.Port(), u"demo", u"demo-secret", u"102"));
  EXPECT_EQ(kDemoLogin, ReceivedAtLeast(exchange, kDemoLogin.size()));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Login(r, exchange.Port(), u"demo", u"wrong", u"102"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(2, exchange.Accepted()) << "a second login starts a new connection";
  EXPECT_TRUE(Reports(conn_).empty());
#if !defined(_WIN32)
  EXPECT_EQ(1u, hk::ConnectionCount(&conn_, hk::CallKind::kSetEventBufferDepth))
      << "the queue depth is set by the login that was accepted, not by the refused one";
#endif
}

TEST_F(ShippedTest, NobodyListeningMeansFalse) {
  uint16_t port;
  {
    Exchange gone({.protocol = Credentials(false)});  // a port that was free a moment ago
    port = gone.Port();
  }
  Record* r = Attached(u"TMyClass");
  ASSERT_NE(nullptr, r);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Login(r, port, u"demo", u"demo-secret", u"102"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(hk::ConnectionCalls(&conn_).empty());
}

// The three parameters are read at the host's stride (48 bytes on Windows, 64 on Linux): a
// reader with another stride would write other values than these.
TEST_F(ShippedTest, OriginateWritesTheActionAndAnswersTrue) {
  Exchange exchange({.protocol = Credentials(false)});
  Record* r = Attached(u"TMyClass");
  ASSERT_NE(nullptr, r);
  ASSERT_TRUE(Login(r, exchange.Port(), u"demo", u"demo-secret", u"102"));
  ASSERT_EQ(kDemoLogin, ReceivedAtLeast(exchange, kDemoLogin.size()));
  Variant ret;
  EXPECT_EQ(1, Call(r, kOriginate, {u"101", u"2002", u"from-internal"}, &ret));
  EXPECT_EQ(hk::kVtBool, hk::TypeOf(ret));
  EXPECT_EQ(1, ret.bVal);
  const std::string action =
      "Action: Originate\r\nChannel: SIP/101\r\nContext: from-internal\r\nExten: 2002\r\n"
      "Priority: 1\r\nCallerid: 101\r\nAsync: true\r\n\r\n";
  EXPECT_EQ(kDemoLogin + action, ReceivedAtLeast(exchange, kDemoLogin.size() + action.size()));
  EXPECT_TRUE(Reports(conn_).empty());
}

// Windows: the socket notices and the timer are window messages, only the host's message loop makes
// them run. Linux: the component's own thread watches; the loop here only waits.

TEST_F(ShippedTest, AnIncomingCallBecomesAnExternalEvent) {
  Exchange exchange({.protocol = Credentials(true, dorvex::fake::DialStyle::kOld)});
  Record* r = Attached(u"TMyClass");
  ASSERT_NE(nullptr, r);
  ASSERT_TRUE(Login(r, exchange.Port(), u"demo", u"demo-secret", u"102"));
  Variant ret;
  ASSERT_EQ(1, Call(r, kOriginate, {u"101", u"102", u"from-internal"}, &ret));
  // The exchange answers with a Dial block from 101 to 102; the component raises the event.
  ASSERT_TRUE(PumpUntil(
      [&] { return hk::ConnectionCount(&conn_, hk::CallKind::kExternalEvent) >= 1; }, 3.0));
  hk::PumpMessages(200, nullptr);  // and nothing more comes of it
  const auto calls = hk::ConnectionCalls(&conn_);
#if defined(_WIN32)
  // Before each event: the queue emptied and its depth set, on the host's thread.
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ(hk::CallKind::kCleanEventBuffer, calls[0].kind);
  EXPECT_EQ(hk::CallKind::kSetEventBufferDepth, calls[1].kind);
  EXPECT_EQ(2, calls[1].depth);
  const hk::ConnectionCall& e = calls[2];
  EXPECT_EQ(std::this_thread::get_id(), e.thread);
#else
  // The queue's depth set once, on the host's thread, when the login succeeded; the event
  // from the component's own thread.
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(hk::CallKind::kSetEventBufferDepth, calls[0].kind);
  EXPECT_EQ(1000, calls[0].depth);
  EXPECT_EQ(std::this_thread::get_id(), calls[0].thread);
  const hk::ConnectionCall& e = calls[1];
  EXPECT_NE(std::this_thread::get_id(), e.thread);
#endif
  EXPECT_EQ(hk::CallKind::kExternalEvent, e.kind);
  EXPECT_EQ("Asterisk", U8(e.source));
  EXPECT_EQ("New", U8(e.text));
  EXPECT_EQ("101", U8(e.data));
}

TEST_F(ShippedTest, ACallToAnotherExtensionRaisesNothing) {
  Exchange exchange({.protocol = Credentials(true, dorvex::fake::DialStyle::kOld)});
  Record* r = Attached(u"TMyClass");
  ASSERT_NE(nullptr, r);
  ASSERT_TRUE(Login(r, exchange.Port(), u"demo", u"demo-secret", u"103"));
  Variant ret;
  ASSERT_EQ(1, Call(r, kOriginate, {u"101", u"102", u"from-internal"}, &ret));
  hk::PumpStats stats{};
  hk::PumpMessages(500, &stats);
#if defined(_WIN32)
  // No polling timer: the socket's notices bring the lines; the only timer is the session's next
  // deadline, the keep-alive 9 s or more away.
  EXPECT_LE(stats.timer_messages, 1u) << "the client's thread is woken for nothing";
#endif
  EXPECT_NE(std::string::npos, exchange.Received().find("Action: Originate"))
      << "the exchange had a call to announce";
  EXPECT_TRUE(Reports(conn_).empty());
}

TEST_F(ShippedTest, ADroppedConnectionIsLoggedInAgainAtOnce) {
  Exchange exchange({.protocol = Credentials(false)});
  Record* r = Attached(u"TMyClass");
  ASSERT_NE(nullptr, r);
  ASSERT_TRUE(Login(r, exchange.Port(), u"demo", u"demo-secret", u"102"));
  const auto start = std::chrono::steady_clock::now();
  exchange.EndSessions(false);  // the exchange stays up and takes the next session
  ASSERT_TRUE(PumpUntil([&] { return exchange.Accepted() == 2; }, 12.0))
      << "the component reconnects";
  // The driver that finds the session gone (the socket's close notice on Windows, the
  // component's thread waking on the close on Linux) reconnects, well before the 10 s keep-alive
  // either way.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  const std::string login = "Action: login\r\nUsername: demo\r\nSecret: demo-secret\r\n\r\n";
  ASSERT_TRUE(PumpUntil([&] { return exchange.Received() == login + login; }, 2.0))
      << exchange.Received();
  // Destroying the running component closes its connection.
  Destroy(r);
  EXPECT_TRUE(PumpUntil([&] { return exchange.Open() == 0; }, 2.0));
  EXPECT_TRUE(Reports(conn_).empty());
}

// An exchange on IPv6, by its address bare or in brackets: the login, an incoming call, and the
// reconnect after a drop all reach it.
TEST_F(ShippedTest, AnIpv6ExchangeIsReachedByItsAddress) {
  for (const char16_t* host : {u"::1", u"[::1]"}) {
    SCOPED_TRACE(U8(host));
    Exchange exchange({.protocol = Credentials(true, dorvex::fake::DialStyle::kOld), .ipv6 = true});
    hk::Connection* conn = AnotherConnection();
    Record* r = Attached(u"TMyClass", conn);
    ASSERT_NE(nullptr, r);
    ASSERT_TRUE(Login(r, exchange.Port(), u"demo", u"demo-secret", u"102", host));
    Variant ret;
    ASSERT_EQ(1, Call(r, kOriginate, {u"101", u"102", u"from-internal"}, &ret));
    ASSERT_TRUE(PumpUntil(
        [&] { return hk::ConnectionCount(conn, hk::CallKind::kExternalEvent) >= 1; }, 3.0));
    const auto events = hk::ConnectionCallsOf(conn, hk::CallKind::kExternalEvent);
    EXPECT_EQ("101", U8(events.back().data));
    exchange.EndSessions(false);
    EXPECT_TRUE(PumpUntil([&] { return exchange.LoggedIn() == 2; }, 5.0))
        << "the component logs in again on IPv6";
    Destroy(r);
    EXPECT_TRUE(PumpUntil([&] { return exchange.Open() == 0; }, 2.0));
    EXPECT_TRUE(hk::ConnectionCallsOf(conn, hk::CallKind::kAddError).empty());
  }
}

#if !defined(_WIN32)
// ---- the component's own thread (Linux) ------------------------------------------------------

std::string DialBegin(int caller) {
  const std::string c = std::to_string(caller);
  return "Event: DialBegin\r\nPrivilege: call,all\r\nChannel: PJSIP/" + c +
         "-00000001\r\nCallerIDNum: " + c + "\r\nDestChannel: PJSIP/102-00000002\r\n\r\n";
}

// `count` incoming calls from callers 5000, 5001, ...
std::vector<std::string> Calls(int count) {
  std::vector<std::string> blocks;
  for (int i = 0; i < count; ++i) blocks.push_back(DialBegin(5000 + i));
  return blocks;
}

std::vector<std::string> Callers(const hk::Connection& conn) {
  std::vector<std::string> out;
  for (const auto& c : hk::ConnectionCallsOf(&conn, hk::CallKind::kExternalEvent)) {
    out.push_back(U8(c.data));
  }
  return out;
}

TEST_F(ShippedTest, EventsComeFromTheComponentsThreadOneAtATime) {
  Exchange exchange(dorvex::fake::kStreaming);
  Record* r = Attached(u"TMyClass");
  ASSERT_NE(nullptr, r);
  ASSERT_TRUE(Login(r, exchange.Port(), u"test", u"test", u"102"));
  // The host keeps calling in meanwhile: events raised on its thread, or from a second one,
  // would show below (and as overlaps).
  constexpr int kCalls = 300;
  exchange.Stream(Calls(kCalls), std::chrono::microseconds(1000));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (hk::ConnectionCount(&conn_, hk::CallKind::kExternalEvent) < kCalls &&
         std::chrono::steady_clock::now() < end) {
    Variant ret;
    ASSERT_EQ(1, Call(r, kOriginate, {u"101", u"2002", u"from-internal"}, &ret));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto calls = hk::ConnectionCalls(&conn_);
  ASSERT_EQ(kCalls + 1u, calls.size()) << "one depth call and one event per call, no more";
  EXPECT_EQ(hk::CallKind::kSetEventBufferDepth, calls[0].kind);
  EXPECT_EQ(1000, calls[0].depth);
  const std::thread::id events = calls[1].thread;
  EXPECT_NE(std::this_thread::get_id(), events);
  for (size_t i = 1; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(hk::CallKind::kExternalEvent, calls[i].kind);
    EXPECT_EQ(events, calls[i].thread) << "every event from the one thread of the component";
    EXPECT_EQ(std::to_string(5000 + i - 1), U8(calls[i].data)) << "in the exchange's order";
  }
  EXPECT_EQ(0u, hk::ConnectionCount(&conn_, hk::CallKind::kCleanEventBuffer));
}

// Done and DestroyObject stop the component's thread before they return: while the exchange
// goes on sending calls, nothing more reaches the host.
TEST_F(ShippedTest, NoCallReachesTheHostOnceDoneOrDestroyObjectHasReturned) {
  for (const bool destroy : {true, false}) {
    SCOPED_TRACE(destroy ? "DestroyObject" : "Done");
    Exchange exchange(dorvex::fake::kStreaming);
    hk::Connection& conn = *AnotherConnection();
    Record* r = Attached(u"TMyClass", &conn);
    ASSERT_NE(nullptr, r);
    ASSERT_TRUE(Login(r, exchange.Port(), u"test", u"test", u"102"));
    exchange.Stream(Calls(4000), std::chrono::microseconds(500));  // 2 s of calls
    ASSERT_TRUE(hk::ConnectionWaitFor(&conn, hk::CallKind::kExternalEvent, 50, 5.0));
    if (destroy) {
      Destroy(r);  // also checks that the host's pointer is cleared
    } else {
      hk::Done(r);
    }
    EXPECT_EQ(0, hk::ConnectionSeal(&conn)) << "a call still running after it returned";
    const size_t raised = hk::ConnectionCount(&conn, hk::CallKind::kExternalEvent);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(exchange.Idle()) << "the exchange still had calls to send";
    EXPECT_EQ(0u, hk::ConnectionCallsAfterSeal(&conn));
    EXPECT_EQ(raised, hk::ConnectionCount(&conn, hk::CallKind::kExternalEvent));
    EXPECT_LT(raised, 4000u);
    if (!destroy) Destroy(r);
    ExpectHostRules(conn);
  }
}

// A host that keeps SIGPIPE at its default survives the component writing to an exchange that
// has gone. Holding the component's thread in ExternalEvent keeps it from reading the close;
// the Originates meanwhile only queue their actions (Originate never writes on the host's
// thread), and once the thread is let go it writes them into the dead connection: the first
// reaches a closed socket (whose end answers with a reset), the next meets the reset, which
// without MSG_NOSIGNAL raises SIGPIPE.
TEST_F(ShippedTest, WritingToAVanishedExchangeDoesNotKillTheHost) {
  Exchange exchange(dorvex::fake::kStreaming);
  hk::Connection& conn = *AnotherConnection();
  Record* r = Attached(u"TMyClass", &conn);
  ASSERT_NE(nullptr, r);
  ASSERT_TRUE(Login(r, exchange.Port(), u"test", u"test", u"102"));
  hk::ConnectionHoldEvents(&conn, true);
  exchange.Stream({DialBegin(601)});
  ASSERT_TRUE(hk::ConnectionWaitHeld(&conn, 5.0));
  exchange.EndSessions(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Variant ret;
  EXPECT_EQ(1, Call(r, kOriginate, {u"101", u"2002", u"from-internal"}, &ret));
  EXPECT_EQ(1, ret.bVal) << "queued for the connection the exchange has closed";
  EXPECT_EQ(1, Call(r, kOriginate, {u"101", u"2003", u"from-internal"}, &ret));
  EXPECT_EQ(0u, hk::ConnectionCount(&conn, hk::CallKind::kAddError));
  EXPECT_TRUE(SigpipeAtDefault());
  // Let go: the component finds the session gone and logs in again at once.
  hk::ConnectionHoldEvents(&conn, false);
  EXPECT_TRUE(exchange.WaitUntilLoggedIn(2, std::chrono::milliseconds(3000)));
  EXPECT_EQ(std::vector<std::string>{"601"}, Callers(conn));
  EXPECT_TRUE(SigpipeAtDefault());
  Destroy(r);
  ExpectHostRules(conn);
}
#endif

}  // namespace
}  // namespace dorvex::abi_test
