// The fake exchange answers as the recorded Asterisk sessions do, shapes its dial events as
// the watcher expects them, holds a session through an Originate without Async as Asterisk
// does, never logs a secret, and serves reconnects.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "tools/fake_exchange/exchange_server.h"
#include "tools/fake_exchange/exchange_session.h"

namespace dorvex::fake {
namespace {

using namespace std::chrono_literals;

const Time t0{};

// The component's login, with its action terminator write.
std::string LoginBytes(const std::string& user, const std::string& secret) {
  return "Action: login\r\nUsername: " + user + "\r\nSecret: " + secret + "\r\n" + "\r\n.\r\n\r\n";
}

const std::string kOriginate =
    "Action: Originate\r\nChannel: SIP/101\r\nContext: from-internal\r\nExten: 102\r\n"
    "Priority: 1\r\nCallerid: 101\r\n\r\n.\r\n\r\n";

const std::string kAccepted =
    "Response: Success\r\nMessage: Authentication accepted\r\n\r\n"
    "Event: FullyBooted\r\nPrivilege: system,all\r\nUptime: 17\r\nLastReload: 17\r\n"
    "Status: Fully Booted\r\n\r\n";
const std::string kMissingAction = "Response: Error\r\nMessage: Missing action in request\r\n\r\n";
const std::string kQueued = "Response: Success\r\nMessage: Originate successfully queued\r\n\r\n";

ExchangeOptions WithCredentials() {
  ExchangeOptions o;
  o.check_credentials = true;
  o.login = "demo";
  o.secret = "demo-secret";
  return o;
}

// The blocks of an answer, each as its lines.
std::vector<std::vector<std::string>> Blocks(const std::string& bytes) {
  std::vector<std::vector<std::string>> out(1);
  size_t start = 0;
  for (size_t crlf; (crlf = bytes.find("\r\n", start)) != std::string::npos; start = crlf + 2) {
    std::string line = bytes.substr(start, crlf - start);
    if (line.empty()) {
      out.emplace_back();
    } else {
      out.back().push_back(line);
    }
  }
  out.pop_back();
  return out;
}

void ExpectNoSecretIn(const SessionOutput& o, const std::string& secret) {
  for (const auto& line : o.log) EXPECT_EQ(std::string::npos, line.find(secret)) << line;
}

TEST(FakeExchangeSession, AnswersTheLoginAndTheLoneDotAsAsterisk20) {
  // Whole, and cut into pieces of every size: the same answer.
  for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{13}}) {
    SCOPED_TRACE(piece);
    ExchangeSession s(WithCredentials());
    const std::string in = LoginBytes("demo", "demo-secret");
    std::string sent;
    std::vector<std::string> log;
    for (size_t at = 0; at < in.size(); at += piece == 0 ? in.size() : piece) {
      SessionOutput o = s.Feed(in.substr(at, piece == 0 ? in.size() : piece), t0);
      EXPECT_FALSE(o.close);
      ExpectNoSecretIn(o, "demo-secret");
      sent += o.to_send;
      log.insert(log.end(), o.log.begin(), o.log.end());
    }
    EXPECT_EQ(kAccepted + kMissingAction, sent);
    EXPECT_TRUE(s.Authenticated());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ("received Action: login, Username: demo, Secret: ****", log.front());
  }
}

TEST(FakeExchangeSession, RefusesWrongCredentialsAndCloses) {
  struct Case {
    std::string user, secret;
  };
  for (const Case& c : {Case{"demo", "wrong"}, Case{"other", "demo-secret"}, Case{"", ""}}) {
    SCOPED_TRACE(c.user + "/" + c.secret);
    ExchangeSession s(WithCredentials());
    SessionOutput o = s.Feed(LoginBytes(c.user, c.secret), t0);
    EXPECT_EQ("Response: Error\r\nMessage: Authentication failed\r\n\r\n", o.to_send)
        << "nothing after the refusal, not even the answer to the dot";
    EXPECT_TRUE(o.close);
    EXPECT_FALSE(s.Authenticated());
    if (!c.secret.empty()) ExpectNoSecretIn(o, c.secret);
    EXPECT_TRUE(s.Feed(LoginBytes("demo", "demo-secret"), t0).to_send.empty()) << "closed";
  }
  // Without credentials to check, every login is accepted.
  ExchangeSession open(ExchangeOptions{});
  EXPECT_EQ(kAccepted + kMissingAction, open.Feed(LoginBytes("any", "thing"), t0).to_send);
}

TEST(FakeExchangeSession, ASecondLoginIsAlreadyAuthenticatedWhateverTheSecret) {
  ExchangeSession s(WithCredentials());
  s.Feed(LoginBytes("demo", "demo-secret"), t0);
  SessionOutput o = s.Feed(LoginBytes("demo", "not-checked"), t0);
  EXPECT_EQ("Response: Success\r\nMessage: Already authenticated\r\n\r\n" + kMissingAction,
            o.to_send);
  EXPECT_FALSE(o.close);
  ExpectNoSecretIn(o, "not-checked");
}

TEST(FakeExchangeSession, OriginateNeedsALoginAndIsQueued) {
  ExchangeSession s(WithCredentials());
  EXPECT_EQ("Response: Error\r\nMessage: Permission denied\r\n\r\n" + kMissingAction,
            s.Feed(kOriginate, t0).to_send);
  s.Feed(LoginBytes("demo", "demo-secret"), t0);
  SessionOutput o = s.Feed(kOriginate, t0);
  EXPECT_EQ(kQueued + kMissingAction, o.to_send) << "no call unless asked for";
  ASSERT_FALSE(o.log.empty());
  EXPECT_EQ(
      "received Action: Originate, Channel: SIP/101, Context: from-internal, Exten: 102, "
      "Priority: 1, Callerid: 101",
      o.log.front());
}

// The first line of every event block, in order.
std::vector<std::string> EventsIn(const std::string& bytes) {
  std::vector<std::string> events;
  for (const auto& b : Blocks(bytes)) {
    if (!b.empty() && b[0].rfind("Event: ", 0) == 0) events.push_back(b[0]);
  }
  return events;
}

// The value of `name` in a block's lines, or "(none)".
std::string ValueIn(const std::vector<std::string>& block, const std::string& name) {
  for (const auto& line : block) {
    if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
  }
  return "(none)";
}

ExchangeOptions Ringing(std::chrono::milliseconds ring, bool call = false) {
  ExchangeOptions o = WithCredentials();
  o.originate_ring = ring;
  o.call_after_originate = call;
  o.dial_style = DialStyle::kNew;
  return o;
}

// The component's Originate with an Async header of this value (none when empty).
std::string OriginateWithAsync(const std::string& value) {
  std::string bytes = kOriginate;
  if (!value.empty()) bytes.insert(bytes.find("\r\n\r\n") + 2, "Async: " + value + "\r\n");
  return bytes;
}

TEST(FakeExchangeSession, TheOriginatedCallAndAnIncomingOneComeInTheAskedDialStyles) {
  for (DialStyle style : {DialStyle::kOld, DialStyle::kNew, DialStyle::kBoth}) {
    SCOPED_TRACE(static_cast<int>(style));
    ExchangeOptions o = WithCredentials();
    o.call_after_originate = true;
    o.dial_style = style;
    ExchangeSession s(o);
    EXPECT_EQ("", s.RingExtension("103", "102", t0).to_send) << "no events before a login";
    s.Feed(LoginBytes("demo", "demo-secret"), t0);
    const std::string sent = s.Feed(kOriginate, t0).to_send;
    ASSERT_EQ(0u, sent.find(kQueued));
    std::vector<std::string> expected, incoming;
    if (style != DialStyle::kNew) {
      expected.push_back("Event: Dial");
      incoming.push_back("Event: Dial");
    }
    if (style != DialStyle::kOld) {
      expected.insert(expected.end(), {"Event: DialBegin", "Event: DialBegin", "Event: DialEnd"});
      incoming.push_back("Event: DialBegin");
    }
    EXPECT_EQ(expected, EventsIn(sent));
    for (const auto& b : Blocks(sent)) {
      if (b[0] == "Event: Dial") {
        // Five lines: the destination peer after 17 characters, the caller after 10.
        ASSERT_EQ(5u, b.size());
        EXPECT_EQ("Privilege: call,all", b[1]);
        EXPECT_EQ(0u, b[2].find("Source: SIP/101-"));
        EXPECT_EQ(0u, b[3].find("Destination: SIP/102-"));
        EXPECT_EQ("102", b[3].substr(17, b[3].find('-') - 17));
        EXPECT_EQ("CallerID: 101", b[4]);
      } else if (b[0] == "Event: DialBegin" && ValueIn(b, "CallerIDNum") == "101") {
        // The second leg, from the originated channel to the extension.
        EXPECT_EQ(0u, ValueIn(b, "Channel").find("SIP/101-"));
        EXPECT_EQ(0u, ValueIn(b, "DestChannel").find("SIP/102-"));
        EXPECT_EQ("102", ValueIn(b, "DialString"));
      }
    }
    EXPECT_EQ(kMissingAction, s.Feed(".\r\n\r\n", t0).to_send);

    // An incoming call: the leg to the callee, from the caller's channel, one Linkedid.
    const std::string call = s.RingExtension("103", "102", t0).to_send;
    EXPECT_EQ(incoming, EventsIn(call));
    for (const auto& b : Blocks(call)) {
      if (b[0] == "Event: Dial") {
        EXPECT_EQ("102", b[3].substr(17, b[3].find('-') - 17));
        EXPECT_EQ("CallerID: 103", b[4]);
      } else {
        EXPECT_EQ(0u, ValueIn(b, "Channel").find("SIP/103-"));
        EXPECT_EQ(0u, ValueIn(b, "DestChannel").find("SIP/102-"));
        EXPECT_EQ("103", ValueIn(b, "CallerIDNum"));
        EXPECT_EQ(ValueIn(b, "Uniqueid"), ValueIn(b, "Linkedid"));
        EXPECT_EQ(ValueIn(b, "Linkedid"), ValueIn(b, "DestLinkedid"));
      }
    }
  }
}

TEST(FakeExchangeSession, AnOriginateWithoutAsyncHoldsTheSessionUntilTheFirstLegAnswers) {
  ExchangeSession s(Ringing(300ms));
  s.Feed(LoginBytes("demo", "demo-secret"), t0);
  EXPECT_EQ("", s.Feed(kOriginate, t0).to_send) << "not even the answer to the dot";
  EXPECT_TRUE(s.Holding());
  EXPECT_EQ(t0 + 300ms, s.NextDue());
  // Requests wait, a second Originate among them; an incoming call is held.
  EXPECT_EQ("", s.Feed("Action: Ping\r\nActionID: 7\r\n\r\n" + kOriginate, t0 + 100ms).to_send);
  SessionOutput held = s.RingExtension("103", "102", t0 + 200ms);
  EXPECT_EQ("", held.to_send);
  ASSERT_FALSE(held.log.empty());
  EXPECT_EQ("held an incoming call from 103 to 102 (DialBegin)", held.log.back());
  EXPECT_EQ("", s.Advance(t0 + 299ms).to_send);

  // The response, what was held, then the answers to the requests that waited.
  const std::string burst = s.Advance(t0 + 350ms).to_send;
  const std::string waited =
      kMissingAction + "Response: Success\r\nActionID: 7\r\nPing: Pong\r\n\r\n";
  auto blocks = Blocks(burst);
  ASSERT_EQ(4u, blocks.size()) << burst;
  EXPECT_EQ(0u, burst.find(kQueued));
  EXPECT_EQ("Event: DialBegin", blocks[1][0]);
  EXPECT_EQ("103", ValueIn(blocks[1], "CallerIDNum"));
  EXPECT_EQ(burst.size() - waited.size(), burst.rfind(waited));

  // The second Originate was read when the first leg answered at 300 ms (not when the clock
  // was next looked at), so it holds until 600 ms.
  EXPECT_TRUE(s.Holding());
  EXPECT_EQ("", s.Advance(t0 + 599ms).to_send);
  EXPECT_EQ(kQueued + kMissingAction, s.Advance(t0 + 600ms).to_send);
  EXPECT_FALSE(s.Holding());
  EXPECT_EQ(std::nullopt, s.NextDue());
  EXPECT_EQ(kMissingAction, s.Feed(".\r\n\r\n", t0 + 601ms).to_send) << "answered at once again";
}

TEST(FakeExchangeSession, AsyncIsReadAsAsteriskReadsAYes) {
  struct Case {
    std::string async;
    bool queued_at_once;
  };
  const Case cases[] = {
      {"true", true}, {"TRUE", true}, {"Yes", true}, {"1", true},
      {"on", true},   {"t", true},    {"", false},   {"false", false},
      {"0", false},   {"no", false},  {"2", false},  {"truth", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("Async: " + c.async);
    ExchangeSession s(Ringing(300ms, true));
    s.Feed(LoginBytes("demo", "demo-secret"), t0);
    const std::string at_once = s.Feed(OriginateWithAsync(c.async), t0).to_send;
    EXPECT_EQ(c.queued_at_once ? kQueued + kMissingAction : "", at_once);
    EXPECT_EQ("", s.Advance(t0 + 299ms).to_send) << "the first leg still rings";
    const std::string answered = s.Advance(t0 + 300ms).to_send;
    // The call's dial events come when the first leg answers, in both forms.
    std::vector<std::string> events = {"Event: DialBegin", "Event: DialBegin", "Event: DialEnd"};
    if (c.queued_at_once) {
      events.push_back("Event: OriginateResponse");
    } else {
      EXPECT_EQ(0u, answered.find(kQueued));
      EXPECT_EQ(answered.size() - kMissingAction.size(), answered.rfind(kMissingAction));
    }
    EXPECT_EQ(events, EventsIn(answered));
  }
}

TEST(FakeExchangeSession, TheOriginateResponseHasTheRecordedHeadersAndNamesTheFirstLeg) {
  struct Case {
    std::string callerid_line, number, name;
  };
  const Case cases[] = {
      {"Callerid: 101\r\n", "101", "<unknown>"},
      {"Callerid: \"Front desk\" <101>\r\n", "101", "Front desk"},
      {"", "<unknown>", "<unknown>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callerid_line);
    ExchangeSession s(Ringing(0ms, true));
    s.Feed(LoginBytes("demo", "demo-secret"), t0);
    const std::string sent =
        s.Feed(
             "Action: Originate\r\nChannel: PJSIP/101\r\nContext: live\r\nExten: 2002\r\n"
             "Priority: 1\r\n" +
                 c.callerid_line + "Async: true\r\nActionID: o-1\r\n\r\n",
             t0)
            .to_send;
    auto blocks = Blocks(sent);
    ASSERT_EQ(5u, blocks.size()) << sent;
    EXPECT_EQ((std::vector<std::string>{"Response: Success", "ActionID: o-1",
                                        "Message: Originate successfully queued"}),
              blocks[0]);
    const auto& first_leg = blocks[1];  // the DialBegin of the leg Asterisk places itself
    // The recorded headers in the recorded order, with the request's ActionID after Privilege.
    EXPECT_EQ(
        (std::vector<std::string>{
            "Event: OriginateResponse", "Privilege: call,all", "ActionID: o-1", "Response: Success",
            "Channel: " + ValueIn(first_leg, "DestChannel"), "Context: live", "Exten: 2002",
            "Reason: 4", "Uniqueid: " + ValueIn(first_leg, "DestUniqueid"),
            "CallerIDNum: " + c.number, "CallerIDName: " + c.name}),
        blocks[4]);
  }
  // Without a call to place, it still names a channel of the caller.
  ExchangeSession s(Ringing(0ms));
  s.Feed(LoginBytes("demo", "demo-secret"), t0);
  auto blocks = Blocks(s.Feed(OriginateWithAsync("true"), t0).to_send);
  ASSERT_EQ(3u, blocks.size());
  EXPECT_EQ("Event: OriginateResponse", blocks[1][0]);
  EXPECT_EQ(0u, ValueIn(blocks[1], "Channel").find("SIP/101-"));
  EXPECT_NE("(none)", ValueIn(blocks[1], "Uniqueid"));
}

TEST(FakeExchangeSession, NeverLogsASecretWhateverTheLetterCase) {
  ExchangeSession s(ExchangeOptions{});
  SessionOutput o = s.Feed(
      "Action: login\r\nUsername: u\r\nSECRET: hush-1\r\n\r\n"
      "Action: Ping\r\nsecret : hush-2\r\n\r\n",
      t0);
  ExpectNoSecretIn(o, "hush");
  ASSERT_EQ(3u, o.log.size());  // two requests and the login's verdict
  EXPECT_EQ("received Action: login, Username: u, SECRET: ****", o.log[0]);
  EXPECT_EQ("received Action: Ping, secret : ****", o.log[2]);
}

// A loopback client on the project's own sockets, so that these run under Wine too.
class Client {
 public:
  explicit Client(uint16_t port) {
    uint32_t address = 0;
    int error = 0;
    connected_ =
        platform::ResolveIpv4("127.0.0.1", address) == 0 && socket_.Create() == 0 &&
        socket_.Connect(address, port, 2000, error) == platform::ConnectOutcome::kConnected;
  }
  bool Connected() const { return connected_; }
  void Send(const std::string& s) {
    size_t sent = 0;
    bool nothing = false;
    ASSERT_EQ(0, socket_.SendAll(s.data(), s.size(), sent, nothing));
  }
  // Reads until `want` bytes have come, the peer closed, or `wait` passed.
  std::string Read(size_t want, bool* closed = nullptr, std::chrono::milliseconds wait = 2000ms) {
    std::string got;
    const auto end = Clock::now() + wait;
    while (got.size() < want && Clock::now() < end) {
      bool ready = false;
      if (socket_.WaitReadable(20, ready) != 0 || !ready) continue;
      char buf[4096];
      size_t n = 0;
      int error = socket_.Receive(buf, sizeof buf, n);
      if (error == platform::kSocketWouldBlock) continue;
      if (error != 0 || n == 0) {
        if (closed) *closed = true;
        break;
      }
      got.append(buf, n);
    }
    return got;
  }

 private:
  platform::TcpSocket socket_;
  bool connected_ = false;
};

TEST(FakeExchangeServer, ServesOneConnectionAfterAnother) {
  std::vector<std::string> log;
  std::mutex log_mutex;
  ExchangeServer server(WithCredentials(), [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(log_mutex);
    log.push_back(line);
  });
  std::string error;
  ASSERT_TRUE(server.Listen(0, &error)) << error;
  ASSERT_NE(0, server.Port());
  server.Start();
  const std::string greeting(ExchangeSession::kGreeting);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    Client c(server.Port());
    ASSERT_TRUE(c.Connected());
    EXPECT_EQ(greeting, c.Read(greeting.size()));
    c.Send(LoginBytes("demo", "demo-secret"));
    EXPECT_EQ(kAccepted + kMissingAction, c.Read(kAccepted.size() + kMissingAction.size()));
  }
  // A refused login: the answer, then the exchange closes the connection.
  {
    Client c(server.Port());
    c.Read(greeting.size());
    c.Send(LoginBytes("demo", "bad"));
    bool closed = false;
    EXPECT_EQ("Response: Error\r\nMessage: Authentication failed\r\n\r\n",
              c.Read(1 << 20, &closed));
    EXPECT_TRUE(closed);
  }
  // An exchange that drops its clients.
  Client held(server.Port());
  held.Read(greeting.size());
  server.CloseConnections();
  bool closed = false;
  held.Read(1 << 20, &closed);
  EXPECT_TRUE(closed);
  server.Stop();
  EXPECT_EQ(5, server.Accepted());
  EXPECT_EQ(0, server.Open());
  std::lock_guard<std::mutex> lock(log_mutex);
  for (const auto& line : log) EXPECT_EQ(std::string::npos, line.find("demo-secret")) << line;
}
TEST(FakeExchangeServer, HoldsTheSessionInRealTimeThroughAnOriginateWithoutAsync) {
  ExchangeServer server(Ringing(300ms), {});
  std::string error;
  ASSERT_TRUE(server.Listen(0, &error)) << error;
  server.Start();
  Client c(server.Port());
  ASSERT_TRUE(c.Connected());
  c.Read(ExchangeSession::kGreeting.size());
  c.Send(LoginBytes("demo", "demo-secret"));
  ASSERT_EQ(kAccepted + kMissingAction, c.Read(kAccepted.size() + kMissingAction.size()));

  const auto sent = Clock::now();
  c.Send(kOriginate);
  EXPECT_EQ("", c.Read(1, nullptr, 150ms));
  server.RingExtension("103", "102");  // while 101 still rings
  std::string burst = c.Read(1);
  const auto first_byte = Clock::now();
  EXPECT_GE(first_byte - sent, 300ms) << "nothing before the first leg answers";
  burst += c.Read(1 << 20, nullptr, 200ms);
  EXPECT_EQ(0u, burst.find(kQueued));
  EXPECT_EQ(std::vector<std::string>{"Event: DialBegin"}, EventsIn(burst)) << "the held call";
  EXPECT_EQ(burst.size() - kMissingAction.size(), burst.rfind(kMissingAction));
  server.Stop();
}

}  // namespace
}  // namespace dorvex::fake
