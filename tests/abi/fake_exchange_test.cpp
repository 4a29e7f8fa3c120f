// The fake exchange answers as the recorded Asterisk sessions do, shapes its dial events as
// the session core expects them, holds a session through an Originate without Async as Asterisk
// does, never logs a secret, replays recordings, and over the wire does each thing a test may
// ask of it: answer, not answer, not read, go silent, stop listening, close or reset, stream,
// ring, count.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/calls.h"
#include "fixtures/sessions.h"
#include "platform/socket.h"
#include "support/environment.h"
#include "support/test_sockets.h"
#include "tools/fake_exchange/exchange.h"
#include "tools/fake_exchange/exchange_session.h"

namespace dorvex::fake {
namespace {

using namespace std::chrono_literals;

// Tests that drive a session directly hand it times built from t0, so 300 ms of ringing or a
// ten-second wait passes without a sleep. The tests over the wire read the real clock instead.
const Time t0{};

// The component's login, with its action terminator write.
std::string LoginBytes(const std::string& user, const std::string& secret) {
  // The bytes hold two requests: the login, closed by its blank line, and then a lone dot with a
  // blank line of its own. That is why the answer to a login is so often compared with
  // kMissingAction appended, and why a test that counts blocks must count the dot's answer as
  // well.
  return "Action: login\r\nUsername: " + user + "\r\nSecret: " + secret + "\r\n" + "\r\n.\r\n\r\n";
}

// It has no Async header. With a ringing time set, such a request holds the session; with none
// set, it is answered at once. OriginateWithAsync builds its variants from this text. The lone dot
// at its end gets its own answer here too.
const std::string kOriginate =
    "Action: Originate\r\nChannel: SIP/101\r\nContext: from-internal\r\nExten: 102\r\n"
    "Priority: 1\r\nCallerid: 101\r\n\r\n.\r\n\r\n";

// Two blocks, the response and the event that follows it. Tests compare them byte for byte, so the
// uptime figures are fixed text here and the fake has to send exactly these.
const std::string kAccepted =
    "Response: Success\r\nMessage: Authentication accepted\r\n\r\n"
    "Event: FullyBooted\r\nPrivilege: system,all\r\nUptime: 17\r\nLastReload: 17\r\n"
    "Status: Fully Booted\r\n\r\n";
const std::string kMissingAction = "Response: Error\r\nMessage: Missing action in request\r\n\r\n";
const std::string kQueued = "Response: Success\r\nMessage: Originate successfully queued\r\n\r\n";

// The user and secret are the ones LoggedIn and LoggedInSession send, so these options can be
// combined with either helper.
ExchangeOptions WithCredentials() {
  ExchangeOptions o;
  o.check_credentials = true;
  o.login = "demo";
  o.secret = "demo-secret";
  return o;
}

// The blocks of an answer, each as its lines.
std::vector<std::vector<std::string>> Blocks(const std::string& bytes) {
  // The list starts with one open block, and each blank line opens another. "A\r\n\r\nB\r\n\r\n"
  // therefore gives {A}, {B} and an empty third, which is dropped at the end. Empty input gives no
  // blocks.
  std::vector<std::vector<std::string>> out(1);
  size_t start = 0;
  // Only lines that end in CRLF count; bytes after the last CRLF are ignored. Two blank lines in a
  // row leave an empty block in the result, so a caller must know its input has none, or check,
  // before it reads b[0].
  for (size_t crlf; (crlf = bytes.find("\r\n", start)) != std::string::npos; start = crlf + 2) {
    std::string line = bytes.substr(start, crlf - start);
    if (line.empty()) {
      out.emplace_back();
    } else {
      out.back().push_back(line);
    }
  }
  // After complete text this drops the empty block opened by the last blank line. If the text
  // stops inside a block, that unfinished block is dropped instead, and a count of blocks then
  // comes out one short.
  out.pop_back();
  return out;
}

// The search is for a plain substring, so the secret must not be empty: an empty string is found
// at position 0 of each line and would fail the check on any log at all.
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
    // A piece of 0 stands for the whole input, fed in one step. The input is 59 bytes long, so
    // pieces of 13 make four full ones, ending just before the blank line at byte 52, and a last
    // one of 7 that holds the rest. Pieces of 1 also split each CRLF in two.
    for (size_t at = 0; at < in.size(); at += piece == 0 ? in.size() : piece) {
      SessionOutput o = s.Feed(in.substr(at, piece == 0 ? in.size() : piece), t0);
      EXPECT_FALSE(o.close);
      ExpectNoSecretIn(o, "demo-secret");
      sent += o.to_send;
      log.insert(log.end(), o.log.begin(), o.log.end());
    }
    // The answers are joined over all the pieces, since the piece that completes a request differs
    // with the size. Only the joined text can be the same for each size.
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
  // A wrong secret, a wrong user, and both empty: each alone must be enough to refuse the login.
  for (const Case& c : {Case{"demo", "wrong"}, Case{"other", "demo-secret"}, Case{"", ""}}) {
    SCOPED_TRACE(c.user + "/" + c.secret);
    ExchangeSession s(WithCredentials());
    SessionOutput o = s.Feed(LoginBytes(c.user, c.secret), t0);
    EXPECT_EQ("Response: Error\r\nMessage: Authentication failed\r\n\r\n", o.to_send)
        << "nothing after the refusal, not even the answer to the dot";
    EXPECT_TRUE(o.close);
    EXPECT_FALSE(s.Authenticated());
    // The third case has an empty secret, which the search would find in any line, so the check is
    // left out for it.
    if (!c.secret.empty()) ExpectNoSecretIn(o, c.secret);
    // The right credentials come too late here. Once the session has asked to be closed, it
    // answers nothing more, even if bytes that were already under way still reach it.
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
  // A repeated login gets the short response alone, without a second FullyBooted event. The secret
  // differs from the first one and is not compared, yet it must still be masked in the log.
  EXPECT_EQ("Response: Success\r\nMessage: Already authenticated\r\n\r\n" + kMissingAction,
            o.to_send);
  EXPECT_FALSE(o.close);
  ExpectNoSecretIn(o, "not-checked");
}

TEST(FakeExchangeSession, OriginateNeedsALoginAndIsQueued) {
  ExchangeSession s(WithCredentials());
  // The refusal does not end the session: the dot behind the request is still answered, and the
  // login that follows is accepted on the same session.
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
  // Looking backwards from position 0 can only match at the start, so this is a test for a prefix.
  // Blocks that begin with "Response: " are passed over, which lets a test give the expected
  // events without the answers sent among them.
  std::vector<std::string> events;
  for (const auto& b : Blocks(bytes)) {
    if (!b.empty() && b[0].rfind("Event: ", 0) == 0) events.push_back(b[0]);
  }
  return events;
}

// The value of `name` in a block's lines, or "(none)".
std::string ValueIn(const std::vector<std::string>& block, const std::string& name) {
  // The name must begin the line and be followed by a colon and a space, so "Channel" does not
  // match "DestChannel: ...". The first match wins and letter case counts. A header that is there
  // with nothing after the space gives an empty string, not "(none)", and some tests rely on that
  // difference.
  for (const auto& line : block) {
    if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
  }
  return "(none)";
}

// `ring` is how long the first leg rings before it answers, and 0 ms makes it answer within the
// same Feed. `call` decides whether the dial events of the originated call are sent as well.
// Without it, any dial event seen must come from another call.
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
  // The position found is that of the last header's own CRLF; two characters on is the start of
  // the blank line. The new header thus becomes the last one of the Originate, and the dot request
  // behind it is left as it was.
  if (!value.empty()) bytes.insert(bytes.find("\r\n\r\n") + 2, "Async: " + value + "\r\n");
  return bytes;
}

// The old style has one Dial event for the originated call, and the new style has two DialBegin
// and one DialEnd. With both, the Dial comes first and the other three follow. No ringing time is
// set, so response and events arrive from one Feed.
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
    // Each condition names the style that lacks the event, so kBoth passes both of them and
    // collects the expected events of the two styles in order.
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
      // The response and the dot's answer match neither branch and are skipped. So is the
      // DialBegin of the first leg when its caller number is not 101.
      if (b[0] == "Event: Dial") {
        // Five lines: the destination peer after 17 characters, the caller after 10.
        ASSERT_EQ(5u, b.size());
        EXPECT_EQ("Privilege: call,all", b[1]);
        EXPECT_EQ(0u, b[2].find("Source: SIP/101-"));
        EXPECT_EQ(0u, b[3].find("Destination: SIP/102-"));
        // "Destination: SIP/" is 17 characters long. In "Destination: SIP/102-..." the dash is at
        // position 20, so three characters are taken, "102". A longer channel technology in front
        // of the slash would move the number.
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
        // The caller's channel is the one that starts the call, so its own Uniqueid serves as the
        // Linkedid of both legs. A client can join the two legs by that value.
        EXPECT_EQ(ValueIn(b, "Uniqueid"), ValueIn(b, "Linkedid"));
        EXPECT_EQ(ValueIn(b, "Linkedid"), ValueIn(b, "DestLinkedid"));
      }
    }
  }
}

TEST(FakeExchangeSession, AnOriginateWithoutAsyncHoldsTheSessionUntilTheFirstLegAnswers) {
  // No call is asked for after the Originate, so the DialBegin found later in the burst can only
  // be the incoming call that was held.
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
  // These are the dot behind the first Originate and the Ping. The second Originate was fed behind
  // the Ping and holds the session anew once it is read, so its response and its dot are not part
  // of this burst.
  const std::string waited =
      kMissingAction + "Response: Success\r\nActionID: 7\r\nPing: Pong\r\n\r\n";
  auto blocks = Blocks(burst);
  // The four blocks are the queued response, the held DialBegin, the dot's answer and the pong.
  // The order matters: held events go out before the waiting requests are read.
  ASSERT_EQ(4u, blocks.size()) << burst;
  EXPECT_EQ(0u, burst.find(kQueued));
  EXPECT_EQ("Event: DialBegin", blocks[1][0]);
  EXPECT_EQ("103", ValueIn(blocks[1], "CallerIDNum"));
  // The burst must end with exactly these bytes. The last place they are found has to be the
  // burst's length less their own, which also shows that nothing follows them.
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

// Each case checks two instants: the answer given at once, and what comes when the first leg
// answers at 300 ms. A value not read as a yes, such as "2" or "truth", behaves just as a missing
// header does.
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
    // Only an asynchronous Originate is followed by an OriginateResponse. In the other form the
    // queued response itself was held back, so it has to open the late bytes, and the dot's
    // answer, which waited behind it, has to close them.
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
  // The Callerid header is split into number and name. A bare number leaves the name unknown, the
  // quoted form fills both, and without the header both are unknown.
  const Case cases[] = {
      {"Callerid: 101\r\n", "101", "<unknown>"},
      {"Callerid: \"Front desk\" <101>\r\n", "101", "Front desk"},
      {"", "<unknown>", "<unknown>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callerid_line);
    // With 0 ms of ringing, the response, the call's dial events and the OriginateResponse all
    // come from the one Feed below, so they can be checked by position.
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
    // The response, two DialBegin, a DialEnd and the OriginateResponse make five. This request is
    // written out without the dot that kOriginate carries, so no sixth block follows.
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
  // Here the three blocks are the response, the OriginateResponse and the dot's answer. No dial
  // event has named a channel, so the test can only ask that one of extension 101 is given,
  // together with some Uniqueid.
  auto blocks = Blocks(s.Feed(OriginateWithAsync("true"), t0).to_send);
  ASSERT_EQ(3u, blocks.size());
  EXPECT_EQ("Event: OriginateResponse", blocks[1][0]);
  EXPECT_EQ(0u, ValueIn(blocks[1], "Channel").find("SIP/101-"));
  EXPECT_NE("(none)", ValueIn(blocks[1], "Uniqueid"));
}

TEST(FakeExchangeSession, NeverLogsASecretWhateverTheLetterCase) {
  ExchangeSession s(ExchangeOptions{});
  // Both requests vary the header's name: capitals in one, a space before the colon in the other.
  // The second is not even a login, so the masking must depend on the header and not on the
  // action. The shared start "hush" lets one search cover both values.
  SessionOutput o = s.Feed(
      "Action: login\r\nUsername: u\r\nSECRET: hush-1\r\n\r\n"
      "Action: Ping\r\nsecret : hush-2\r\n\r\n",
      t0);
  ExpectNoSecretIn(o, "hush");
  ASSERT_EQ(3u, o.log.size());  // two requests and the login's verdict
  EXPECT_EQ("received Action: login, Username: u, SECRET: ****", o.log[0]);
  EXPECT_EQ("received Action: Ping, secret : ****", o.log[2]);
}

// The client of the Asterisk 20 recording, fed as it sent it: every answer the fake gives is the
// one the real exchange gave, byte for byte (the recording's other events aside).
TEST(FakeExchangeSession, AnswersTheRecordedClientAsTheRecordedExchangeDid) {
  ExchangeOptions o;
  o.check_credentials = true;
  o.login = o.secret = "test";
  ExchangeSession s(o);
  const std::string sent = Recorded(kAsterisk20Sent, kAsterisk20SentSize);
  const std::string recorded = Recorded(kAsterisk20Session, kAsterisk20SessionSize);
  ASSERT_EQ(0u, recorded.find(s.Greeting()));
  std::string answered;
  // The text searched for is 7 bytes long, and the cut is made behind it, so each Feed gets one
  // request together with the dot that ends it. Each request is answered before the next is fed,
  // and bytes behind the last dot are not fed.
  for (size_t from = 0, end; (end = sent.find("\r\n.\r\n\r\n", from)) != std::string::npos;
       from = end + 7) {
    answered += s.Feed(sent.substr(from, end + 7 - from), t0).to_send;
  }
  // Responses and FullyBooted: what the exchange itself says, not what calls make it say.
  auto answers = [](const std::string& bytes) {
    // The same filter is applied to both sides, so events that calls caused in the recording drop
    // out while the order of the answers is kept.
    std::vector<std::vector<std::string>> out;
    for (auto& b : Blocks(bytes)) {
      if (!b.empty() && (b[0].rfind("Response: ", 0) == 0 || b[0] == "Event: FullyBooted")) {
        out.push_back(b);
      }
    }
    return out;
  };
  const auto expected = answers(recorded.substr(s.Greeting().size()));
  // Three requests with a dot after each give six responses, and the accepted login adds
  // FullyBooted, which makes seven. This is asserted before the comparison because two empty lists
  // would compare equal and show nothing.
  ASSERT_EQ(7u, expected.size()) << "accepted, booted, queued, already, and a dot after each";
  EXPECT_EQ(expected, answers(answered));
}

TEST(FakeExchangeSession, ReplaysARecordingAsTheAnswerToTheLogin) {
  const std::string recordings[] = {
      Recorded(kAsterisk20Session, kAsterisk20SessionSize),
      Recorded(kAsterisk22Direct, kAsterisk22DirectSize),
      Recorded(kAsterisk22OriginateAsync, kAsterisk22OriginateAsyncSize),
  };
  for (const std::string& r : recordings) {
    ExchangeOptions o;
    o.replay = r;
    ExchangeSession s(o);
    // The greeting is the recording's first line with its line end. It is sent on connecting, and
    // the bytes after it are the whole answer to the login, so the two together must give back the
    // recording without a gap or a repeat.
    const std::string greeting = r.substr(0, r.find('\n') + 1);
    SCOPED_TRACE(greeting);
    EXPECT_EQ(greeting, s.Greeting());
    EXPECT_EQ(kMissingAction, s.Feed(".\r\n\r\n", t0).to_send) << "before the login: as ever";
    EXPECT_EQ(r.substr(greeting.size()), s.Feed(LoginBytes("u", "s"), t0).to_send);
    EXPECT_TRUE(s.Authenticated());
    // After the replay another login and an Originate get no answer, so a test hears the recorded
    // bytes and nothing mixed in by the fake itself.
    EXPECT_EQ("", s.Feed(LoginBytes("u", "s") + kOriginate, t0).to_send) << "nothing else answered";
  }
}

// ---- whole calls -------------------------------------------------------------------------------

// A session's bytes with the exchange's own ids made plain: every channel name, Uniqueid or
// Linkedid and bridge id becomes the class and the order in which it first came ("channel 2"),
// so two sessions compare equal when they say the same things about the same channels.
std::string WithPlainIds(const std::string& bytes) {
  // One list for each class of id: channel names, Uniqueid and Linkedid together, and bridges. The
  // two share a list because a Linkedid is some channel's Uniqueid. A first leg with Uniqueid A
  // and Linkedid A becomes "id 1" twice; a second with B and A becomes "id 2" and "id 1", so the
  // link between them still shows.
  std::vector<std::string> seen[3];
  auto plain = [&](int kind, const std::string& value) {
    // Empty and unknown values stay as they are. Numbering them would shift the numbers of the
    // real ids, and would hide whether a header had a value.
    if (value.empty() || value == "<unknown>") return value;
    auto& ids = seen[kind];
    auto it = std::find(ids.begin(), ids.end(), value);
    // The insertion may move the vector's storage, so the old iterator must be replaced by the
    // returned one before the position is worked out from it.
    if (it == ids.end()) it = ids.insert(ids.end(), value);
    static const char* kinds[] = {"channel ", "id ", "bridge "};
    return kinds[kind] + std::to_string(it - ids.begin() + 1);
  };
  auto ends_with = [](const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  std::string out;
  size_t start = 0;
  for (size_t crlf; (crlf = bytes.find("\r\n", start)) != std::string::npos; start = crlf + 2) {
    std::string line = bytes.substr(start, crlf - start);
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) {
      const std::string key = line.substr(0, colon), value = line.substr(colon + 2);
      if (ends_with(key, "Channel") && key != "BridgeNumChannel") {
        // Any header that ends in "Channel", such as DestChannel, draws on the same list, so a
        // channel keeps its number wherever it is named. BridgeUniqueid is kept out of the next
        // branch in the same way, since it belongs with the bridges.
        line = key + ": " + plain(0, value);
      } else if (ends_with(key, "Uniqueid") && key != "BridgeUniqueid") {
        line = key + ": " + plain(1, value);
      } else if (ends_with(key, "Linkedid")) {
        line = key + ": " + plain(1, value);
      } else if (key == "BridgeUniqueid" || key == "BridgeId") {
        line = key + ": " + plain(2, value);
      }
    }
    out += line + "\r\n";
  }
  // An unfinished last line is added unchanged, so a session cut off in the middle of a line does
  // not compare equal to a complete one.
  return out + bytes.substr(start);
}

// What a recorded session heard between its login and its logoff.
std::string RecordedBetween(const unsigned char* bytes, size_t size, const std::string& after) {
  // The result starts right behind the first place where `after` is found, and stops before the
  // response to the logoff. Both checks are EXPECT because an ASSERT cannot be used in a function
  // that returns a value.
  const std::string r = Recorded(bytes, size);
  const size_t from = r.find(after);
  const size_t to = r.find("Response: Goodbye\r\n");
  EXPECT_NE(std::string::npos, from);
  EXPECT_NE(std::string::npos, to);
  return r.substr(from + after.size(), to - from - after.size());
}
const std::string kRecordedLogin = "Message: Authentication accepted\r\n\r\n";

// Pairs a recording with the plan's end that should reproduce it. The name only labels failures.
struct RecordedCall {
  const char* name;
  const unsigned char* bytes;
  size_t size;
  CallEnd end;
  // The first event of each moment after the dialling: the ring, the answer or end, the hang-up.
  std::vector<std::string> moments;
};

// The answered calls have three moments; the cancelled and the busy one have two, as no answer
// comes between the ringing and the end. The test that plays them uses the length of this list to
// know when to stop.
std::vector<RecordedCall> RecordedCalls() {
  return {
      {"answered-caller-hangs-up",
       kCallCallerHangsUp,
       kCallCallerHangsUpSize,
       CallEnd::kCallerHangsUp,
       {"Event: Newchannel", "Event: Newstate", "Event: HangupRequest"}},
      {"answered-callee-hangs-up",
       kCallCalleeHangsUp,
       kCallCalleeHangsUpSize,
       CallEnd::kCalleeHangsUp,
       {"Event: Newchannel", "Event: Newstate", "Event: HangupRequest"}},
      {"missed-caller-cancels",
       kCallCallerCancels,
       kCallCallerCancelsSize,
       CallEnd::kCallerCancels,
       {"Event: Newchannel", "Event: HangupRequest"}},
      {"busy",
       kCallBusy,
       kCallBusySize,
       CallEnd::kBusy,
       {"Event: Newchannel", "Event: HangupRequest"}},
  };
}

// The numbers, the name and the context keep the defaults of CallPlan, which match the recorded
// calls. The talking time has no effect on a call that ends unanswered.
CallPlan Plan(CallEnd end, std::chrono::milliseconds ring = 1000ms,
              std::chrono::milliseconds talk = 2000ms) {
  CallPlan p;
  p.end = end;
  p.ring_for = ring;
  p.talk_for = talk;
  return p;
}

// The login is fed at t0 and its whole answer is checked here, so what the returned session says
// next comes from the test's own calls. The default options check no credentials. A board passed
// in is shared by pointer and should outlive the session; without one, the session's board() can
// still be asked.
std::unique_ptr<ExchangeSession> LoggedInSession(ExchangeOptions o = {}, Switchboard* board = {}) {
  auto s = std::make_unique<ExchangeSession>(std::move(o), 1, board);
  EXPECT_EQ(kAccepted + kMissingAction, s->Feed(LoginBytes("demo", "demo-secret"), t0).to_send);
  return s;
}

TEST(FakeExchangeCalls, PlaysEachRecordedCallWordForWordAtTheTimesAsked) {
  for (const RecordedCall& c : RecordedCalls()) {
    SCOPED_TRACE(c.name);
    auto s = LoggedInSession();
    const CallPlan plan = Plan(c.end, 1000ms, 2000ms);
    std::string linkedid;
    SessionOutput first = s->PlayCall(plan, t0 + 10ms, &linkedid);
    std::string all = first.to_send;
    std::vector<Time> moments{t0 + 10ms};
    std::vector<std::string> came{EventsIn(first.to_send).at(0)};
    // Each later moment comes exactly when due, and not a millisecond before.
    for (Time at : {t0 + 1010ms, t0 + 3010ms}) {
      if (came.size() == c.moments.size()) break;
      EXPECT_EQ("", s->Advance(at - 1ms).to_send);
      EXPECT_EQ(at, s->NextDue());
      const std::string step = s->Advance(at).to_send;
      ASSERT_FALSE(step.empty());
      // The checked access throws if a step holds no event, which fails the test instead of
      // reading past an empty list.
      came.push_back(EventsIn(step).at(0));
      all += step;
    }
    EXPECT_EQ(c.moments, came);
    EXPECT_EQ(std::nullopt, s->NextDue()) << "nothing after the last Hangup";
    EXPECT_EQ(WithPlainIds(RecordedBetween(c.bytes, c.size, kRecordedLogin)), WithPlainIds(all));
    auto blocks = Blocks(all);
    // The first and the last block name the same Linkedid as the one PlayCall handed out, so a
    // test can follow one call by that value from its start to its end.
    EXPECT_EQ(linkedid, ValueIn(blocks.front(), "Linkedid"));
    EXPECT_EQ(linkedid, ValueIn(blocks.back(), "Linkedid"));
    EXPECT_EQ(0u, s->board().ChannelsUp(t0 + 10s));
  }
}

TEST(FakeExchangeCalls, EachCallHasFreshChannelsIdsAndBridgeAndTheNumbersAsked) {
  auto s = LoggedInSession();
  CallPlan a = Plan(CallEnd::kCallerHangsUp, 100ms, 100ms);
  CallPlan b = a;
  b.caller = "2001";
  b.caller_name = "Front desk";
  b.callee = "2002";
  b.context = "office";
  std::string first = s->PlayCall(a, t0).to_send;
  // The first call is over 200 ms after it began. Advancing to one second sends what is left of it
  // before the second call starts, so the events of the two do not mix.
  first += s->Advance(t0 + 1s).to_send;
  std::string second = s->PlayCall(b, t0 + 1s).to_send;
  second += s->Advance(t0 + 2s).to_send;
  // Alike, but for the numbers, the name and the context.
  std::string renamed = second;
  for (auto [from, to] : {std::pair<std::string, std::string>{"Front desk", "101"},
                          {"2001", "101"},
                          {"2002", "102"},
                          {"office", "live"}}) {
    // Each replacement is chosen so that it does not contain the text it replaces; otherwise this
    // loop would not end. Ids need no care here, since WithPlainIds turns them into plain numbers
    // afterwards.
    for (size_t at; (at = renamed.find(from)) != std::string::npos;)
      renamed.replace(at, from.size(), to);
  }
  EXPECT_EQ(WithPlainIds(first), WithPlainIds(renamed));
  const auto x = Blocks(first), y = Blocks(second);
  for (const char* key : {"Channel", "Uniqueid", "Linkedid"}) {
    EXPECT_NE(ValueIn(x[0], key), ValueIn(y[0], key)) << key;
  }
  EXPECT_EQ(0u, ValueIn(y[0], "Channel").find("PJSIP/2001-"));
  EXPECT_EQ("Front desk", ValueIn(y[0], "CallerIDName"));
  // The dialling fills blocks 0 to 7 and the answer starts at block 8, which puts the BridgeCreate
  // at 11 in both calls. A change to the events before it moves this index.
  EXPECT_NE(ValueIn(x[11], "BridgeUniqueid"), ValueIn(y[11], "BridgeUniqueid"));
  EXPECT_EQ("Event: BridgeCreate", y[11][0]);
}

// The channel list of a session asked during a call: as the reporting user's recording has it,
// with the channels as they stand; refused as for the originate-only user.
TEST(FakeExchangeCalls, ListsTheChannelsUpAsCoreShowChannelsDoesOrRefuses) {
  const std::string ask = "Action: CoreShowChannels\r\nActionID: channels-1\r\n\r\n";
  auto s = LoggedInSession();
  s->PlayCall(Plan(CallEnd::kCallerHangsUp, 1000ms, 4000ms), t0);
  s->Advance(t0 + 1000ms);
  // 2.6 s after the call began, as in the recording (Duration 00:00:02).
  const std::string listed = s->Feed(ask, t0 + 2600ms).to_send;
  const std::string recorded = Recorded(kCallListed, kCallListedSize);
  const size_t from = recorded.find("Response: Success\r\nActionID: channels-1\r\n");
  const size_t to = recorded.find("Event: HangupRequest", from);
  ASSERT_NE(std::string::npos, from);
  // Ids made plain in the list alone, so its channels count from 1 as in the recording's.
  EXPECT_EQ(WithPlainIds(recorded.substr(from, to - from)), WithPlainIds(listed));

  struct Case {
    std::chrono::milliseconds at;
    std::vector<std::string> states;  // ChannelStateDesc of the listed channels, newest first
    std::string bridged;              // the BridgeId of each, or empty
  };
  // With 1000 ms of ringing and 4000 ms of talk the hang-up is due at exactly 5000 ms. At 4999 ms
  // both channels are still up and bridged, and at 5000 ms none is listed. At 500 ms the callee's
  // newer channel is ringing, with the caller's behind it.
  const Case cases[] = {
      {500ms, {"Ringing", "Ring"}, ""},
      {4999ms, {"Up", "Up"}, "bridge"},
      {5000ms, {}, ""},  // both hung up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at.count());
    auto fresh = LoggedInSession();
    fresh->PlayCall(Plan(CallEnd::kCallerHangsUp, 1000ms, 4000ms), t0);
    fresh->Advance(t0 + c.at);
    auto blocks = Blocks(fresh->Feed(ask, t0 + c.at).to_send);
    // A list is one response, one block for each channel and one closing event, hence the 2. With
    // no channel up, both of those are still sent.
    ASSERT_EQ(c.states.size() + 2, blocks.size());
    std::vector<std::string> states;
    for (size_t i = 1; i + 1 < blocks.size(); ++i) {
      states.push_back(ValueIn(blocks[i], "ChannelStateDesc"));
      // An empty BridgeId must still be sent as a header. If it were left out, ValueIn would give
      // "(none)", which is not empty, and the unbridged case would fail.
      EXPECT_EQ(c.bridged.empty(), ValueIn(blocks[i], "BridgeId").empty());
      EXPECT_EQ("ActionID: channels-1", blocks[i][1]);
    }
    EXPECT_EQ(c.states, states);
    EXPECT_EQ("ListItems: " + std::to_string(c.states.size()), blocks.back().back());
  }

  ExchangeOptions refusing;
  refusing.refuse_channel_list = true;
  auto refused = LoggedInSession(refusing);
  refused->PlayCall(Plan(CallEnd::kCallerHangsUp), t0);
  const std::string recorded_refusal = Recorded(kCallListRefused, kCallListRefusedSize);
  const std::string refusal =
      "Response: Error\r\nActionID: channels-1\r\nMessage: Permission denied\r\n\r\n";
  ASSERT_NE(std::string::npos, recorded_refusal.find(refusal));
  EXPECT_EQ(refusal, refused->Feed(ask, t0 + 100ms).to_send);
  ExchangeSession stranger(ExchangeOptions{});
  // The refusal before a login has the same bytes as that for a user without the right, so a
  // client cannot tell them apart by the text.
  EXPECT_EQ(refusal, stranger.Feed(ask, t0).to_send) << "before a login";
}

// A session that logs in while a call lasts hears the rest of it, from the next moment on, with
// the channels the first session heard of.
TEST(FakeExchangeCalls, ASessionLoggingInMidCallHearsTheRestOfIt) {
  // The calls live on the board and not in the session that started them, which is how the second
  // session can hear this one. It is declared first so that it is destroyed after both sessions.
  Switchboard board;
  auto early = LoggedInSession({}, &board);
  const std::string start =
      early->PlayCall(Plan(CallEnd::kCalleeHangsUp, 1000ms, 2000ms), t0).to_send;
  const std::string answer = early->Advance(t0 + 1000ms).to_send;
  ExchangeSession late(ExchangeOptions{}, 1, &board);
  late.Feed(LoginBytes("demo", "demo-secret"), t0 + 1500ms);
  // The late session logs in after the answer at 1000 ms, so the one moment left is the hang-up at
  // 1000 + 2000 = 3000 ms. Nothing of what has passed is told to it again.
  EXPECT_EQ(t0 + 3000ms, late.NextDue());
  EXPECT_EQ("", late.Advance(t0 + 2999ms).to_send);
  const std::string end = late.Advance(t0 + 3000ms).to_send;
  // Compared as raw bytes, without making the ids plain: both sessions must use the same channel
  // names and ids, or a client could not match the two.
  EXPECT_EQ(early->Advance(t0 + 3000ms).to_send, end);
  EXPECT_EQ("Event: HangupRequest", EventsIn(end).at(0));
  // Block 1 of the start belongs to the callee's channel, so this shows which side the hang-up
  // names.
  EXPECT_EQ(ValueIn(Blocks(start)[1], "Channel"), ValueIn(Blocks(end)[0], "Channel"))
      << "the callee hangs up";
}

// The click-to-call of an Originate as Asterisk 22 places it, with the request's ActionID on the
// response and the OriginateResponse; without Async the session is held until the first leg
// answers, and gets no OriginateResponse.
TEST(FakeExchangeCalls, AnOriginatePlaysTheWholeClickToCall) {
  const std::string recorded_request =
      "Action: Originate\r\nChannel: PJSIP/101\r\nContext: live\r\nExten: 102\r\nPriority: 1\r\n"
      "Callerid: 101\r\nAsync: true\r\n";
  struct Case {
    std::string action_id;
    bool async;
  };
  for (const Case& c : {Case{"", true}, Case{"call-7", true}, Case{"call-8", false}}) {
    SCOPED_TRACE(c.action_id);
    ExchangeOptions o;
    o.originate_ring = 1000ms;
    o.originated_call = Plan(CallEnd::kCallerHangsUp, 1000ms, 2000ms);
    auto s = LoggedInSession(o);
    std::string request = recorded_request;
    // Async is the last header of the recorded text, so cutting from it to the end removes that
    // line alone. The ActionID has to be added after this step, or it would be cut off too.
    if (!c.async) request.erase(request.find("Async"));
    if (!c.action_id.empty()) request += "ActionID: " + c.action_id + "\r\n";
    std::string all = s->Feed(request + "\r\n", t0).to_send;
    EXPECT_EQ(c.async, !all.empty()) << "held without Async";
    // The operator's leg answers after 1000 ms, the number's leg 1000 ms later, and the talk lasts
    // 2000 ms: 1000, 2000 and 4000. In the held form the first of these also brings the response.
    for (Time at : {t0 + 1000ms, t0 + 2000ms, t0 + 4000ms}) {
      EXPECT_EQ(at, s->NextDue());
      all += s->Advance(at).to_send;
    }
    EXPECT_EQ(std::nullopt, s->NextDue());
    std::string expected =
        WithPlainIds(RecordedBetween(kCallOriginated, kCallOriginatedSize, kRecordedLogin));
    const std::string id_line = c.action_id.empty() ? "" : "ActionID: " + c.action_id + "\r\n";
    // The recorded text begins with the response, so the ActionID goes in behind its first line.
    // An empty id line changes nothing. The event is looked up only after this, because the
    // insertion moves all that follows.
    expected.insert(expected.find("\r\n") + 2, id_line);  // the response's
    const size_t event = expected.find("Event: OriginateResponse\r\n");
    const size_t event_end = expected.find("\r\n\r\n", event) + 4;
    if (c.async) {
      // The inner search finds the end of the Event line and the outer one the end of the
      // Privilege line after it, so the ActionID lands as the third line of the event.
      expected.insert(expected.find("\r\n", expected.find("\r\n", event) + 2) + 2, id_line);
    } else {
      // The end of the event was taken behind its blank line, so the whole block goes and no empty
      // block is left in its place.
      expected.erase(event, event_end - event);
    }
    EXPECT_EQ(expected, WithPlainIds(all));
  }
}

// Every end of a click-to-call: the operator's leg answered first, then the number's own end,
// and no channel is left up.
TEST(FakeExchangeCalls, AClickToCallEndsAsAskedAndLeavesNoChannelUp) {
  struct Case {
    CallEnd end;
    std::string dial_status;                 // of the number's leg
    std::vector<std::string> hangup_causes;  // of the Hangups, in order
  };
  const Case cases[] = {
      {CallEnd::kCallerHangsUp, "ANSWER", {"16", "16"}},
      {CallEnd::kCalleeHangsUp, "ANSWER", {"16", "16"}},
      {CallEnd::kCallerCancels, "CANCEL", {"16", "16"}},
      {CallEnd::kBusy, "BUSY", {"17", "17"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(CallEndName(c.end));
    ExchangeOptions o;
    o.originate_ring = 500ms;
    o.originated_call = Plan(c.end, 300ms, 300ms);
    auto s = LoggedInSession(o);
    std::string all = s->Feed(OriginateWithAsync("yes"), t0).to_send;
    // One jump to ten seconds passes all the moments at once. They must still come out in the
    // order they fell due, since the statuses and causes below are compared as lists.
    all += s->Advance(t0 + 10s).to_send;
    std::vector<std::string> statuses, causes;
    std::string operator_leg;
    for (const auto& b : Blocks(all)) {
      if (b[0] == "Event: Newchannel") {
        // The recorded call used PJSIP, while this request asks for SIP. Both legs must follow the
        // request, not the recording.
        EXPECT_EQ(0u, ValueIn(b, "Channel").find("SIP/"));
      }
      if (b[0] == "Event: DialEnd") statuses.push_back(ValueIn(b, "DialStatus"));
      if (b[0] == "Event: Hangup") causes.push_back(ValueIn(b, "Cause"));
      if (b[0] == "Event: OriginateResponse") operator_leg = ValueIn(b, "Channel");
    }
    // The first status is always the operator's own leg, which answers in each case. Only the
    // second one tells how the call to the number ended.
    EXPECT_EQ((std::vector<std::string>{"ANSWER", c.dial_status}), statuses);
    EXPECT_EQ(c.hangup_causes, causes);
    EXPECT_EQ(0u, operator_leg.find("SIP/101-")) << "named after the driver the request asked for";
    EXPECT_EQ("Event: Hangup", EventsIn(all).back());
    EXPECT_EQ(0u, s->board().ChannelsUp(t0 + 10s));
    // The board is asked about an instant that the session has already passed, and it answers for
    // the time given. At 500 ms the operator has just answered and the number's leg has been
    // placed, so two channels are up.
    EXPECT_EQ(2u, s->board().ChannelsUp(t0 + 500ms)) << "the operator's leg and the number's";
  }
}

// A loopback client on the project's own sockets, so that these run under Wine too.
class Client {
 public:
  explicit Client(uint16_t port, platform::IpFamily family = platform::IpFamily::kV4) {
    // Connecting is tried only if the socket was created. A refusal is kept and not reported as a
    // failure here, because one test expects it.
    connected_ = socket_.Create(family) == Error::kOk &&
                 socket_.Connect(test::Loopback(family), port, 2000, error_) ==
                     platform::ConnectOutcome::kConnected;
  }
  bool Connected() const { return connected_; }
  Error ConnectError() const { return error_; }
  void Send(const std::string& s) {
    size_t sent = 0;
    bool nothing = false;
    // An ASSERT leaves only this method, so the test that called it carries on, though marked as
    // failed.
    ASSERT_EQ(Error::kOk, test::SendAll(socket_, s.data(), s.size(), sent, nothing));
  }
  // Reads until `want` bytes have come, the connection ended, or `wait` passed.
  std::string Read(size_t want, std::chrono::milliseconds wait = 2000ms) {
    std::string got;
    const auto end = Clock::now() + wait;
    // Waiting in slices of 20 ms lets the deadline be checked even when nothing arrives. What came
    // before the deadline is returned even if it is short of `want`, so a late answer shows up as
    // a difference in text. After the connection has ended, later reads return nothing at once.
    while (got.size() < want && ended_ == 0 && Clock::now() < end) {
      bool ready = false;
      if (socket_.WaitReadable(20, ready) != Error::kOk || !ready) continue;
      char buf[4096];
      size_t n = 0;
      // No more is taken than was asked for, so the next bytes stay in the socket for the next
      // Read. Tests rely on this to check one answer at a time.
      const Error error = socket_.Receive(buf, std::min(sizeof buf, want - got.size()), n);
      if (error == Error::kWouldBlock) continue;
      // Zero bytes without an error is the peer's orderly end, stored as -1 so that it differs
      // from the number of an Error. Data read before the end is still returned.
      if (error != Error::kOk || n == 0) {
        ended_ = error != Error::kOk ? static_cast<int>(error) : -1;
        break;
      }
      got.append(buf, n);
    }
    return got;
  }
  // What the exchange says within `wait`, when it should say nothing.
  std::string Stray(std::chrono::milliseconds wait = 200ms) { return Read(1 << 20, wait); }
  // How the connection ended: 0 not (yet), -1 end of stream, else the Error's number.
  int Ended() const { return ended_; }
  platform::TcpSocket& socket() { return socket_; }

 private:
  platform::TcpSocket socket_;
  bool connected_ = false;
  Error error_ = Error::kOk;
  int ended_ = 0;
};

const std::string kGreeting(ExchangeSession::kGreeting);

// Connects and logs in as demo (any credentials do unless the exchange checks them).
std::unique_ptr<Client> LoggedIn(const Exchange& exchange) {
  // Greeting and login answer are read in full, by exact length, so the test starts with no bytes
  // of either left to read. The failures are EXPECT, so the client is returned even when one of
  // them fails.
  auto c = std::make_unique<Client>(exchange.Port());
  EXPECT_TRUE(c->Connected());
  EXPECT_EQ(kGreeting, c->Read(kGreeting.size()));
  c->Send(LoginBytes("demo", "demo-secret"));
  EXPECT_EQ(kAccepted + kMissingAction, c->Read(kAccepted.size() + kMissingAction.size()));
  return c;
}

TEST(FakeExchange, AnswersEveryRequestAsAsteriskDoes) {
  std::vector<std::string> log;
  std::mutex log_mutex;
  // The exchange may log while the test's own thread is running, so the list is guarded. It and
  // the mutex are declared before the exchange and are therefore destroyed after it.
  Exchange exchange({.protocol = WithCredentials(), .log = [&](const std::string& line) {
                       std::lock_guard<std::mutex> lock(log_mutex);
                       log.push_back(line);
                     }});
  // The order is part of the test: each answer depends on the state the earlier requests left. The
  // same Ping is denied before the login and answered after it, and the second login finds the
  // session authenticated.
  const struct {
    std::string request, answer;
  } exchanges[] = {
      {".\r\n\r\n", kMissingAction},
      {"Action: Ping\r\nActionID: 4\r\n\r\n",
       "Response: Error\r\nActionID: 4\r\nMessage: Permission denied\r\n\r\n"},
      {LoginBytes("demo", "demo-secret"), kAccepted + kMissingAction},
      {LoginBytes("demo", "not-checked"),
       "Response: Success\r\nMessage: Already authenticated\r\n\r\n" + kMissingAction},
      {kOriginate, kQueued + kMissingAction},
      {"Action: Ping\r\nActionID: 5\r\n\r\n",
       "Response: Success\r\nActionID: 5\r\nPing: Pong\r\n\r\n"},
  };
  Client c(exchange.Port());
  ASSERT_TRUE(c.Connected());
  EXPECT_EQ(kGreeting, c.Read(kGreeting.size()));
  for (const auto& e : exchanges) {
    SCOPED_TRACE(e.request);
    c.Send(e.request);
    EXPECT_EQ(e.answer, c.Read(e.answer.size()));
  }
  EXPECT_EQ("", c.Stray()) << "nothing more";
  // Wrong credentials: refused, then the exchange closes the connection.
  Client refused(exchange.Port());
  refused.Read(kGreeting.size());
  refused.Send(LoginBytes("demo", "bad"));
  // The wait is only an upper limit, since the read stops when the exchange closes the connection.
  // The refused login is not counted afterwards, so LoggedIn is still 1.
  EXPECT_EQ("Response: Error\r\nMessage: Authentication failed\r\n\r\n", refused.Stray(2000ms));
  EXPECT_EQ(-1, refused.Ended());
  EXPECT_EQ(1, exchange.LoggedIn());
  std::lock_guard<std::mutex> lock(log_mutex);
  EXPECT_FALSE(log.empty());
  for (const auto& line : log) EXPECT_EQ(std::string::npos, line.find("demo-secret")) << line;
}

TEST(FakeExchange, HoldsTheSessionInRealTimeThroughAnOriginateWithoutAsync) {
  Exchange exchange({.protocol = Ringing(300ms)});
  auto c = LoggedIn(exchange);
  const auto sent = Clock::now();
  c->Send(kOriginate);
  // The 150 ms wait ends well inside the 300 ms of ringing, which leaves time to ring while the
  // session is held. Its result of 0 lines tells the caller that nothing was written yet.
  EXPECT_EQ("", c->Read(1, 150ms));
  EXPECT_EQ(0u, exchange.Ring("103", "102").lines) << "held while 101 still rings";
  // Asking for one byte returns as soon as anything comes, so the clock is read at the first
  // arrival and not after the fixed wait that gathers the rest. The start was noted before
  // sending, so a delay in between can only lengthen the measured time.
  std::string burst = c->Read(1);
  EXPECT_GE(Clock::now() - sent, 300ms) << "nothing before the first leg answers";
  burst += c->Stray();
  EXPECT_EQ(0u, burst.find(kQueued));
  EXPECT_EQ(std::vector<std::string>{"Event: DialBegin"}, EventsIn(burst)) << "the held call";
  EXPECT_EQ(burst.size() - kMissingAction.size(), burst.rfind(kMissingAction));
}

TEST(FakeExchange, LeavesLoginsUnansweredUntilToldToAnswer) {
  Exchange exchange(Behaviour{Answers::kNone});
  Client c(exchange.Port());
  EXPECT_EQ(kGreeting, c.Read(kGreeting.size()));
  c.Send(LoginBytes("demo", "demo-secret"));
  EXPECT_EQ("", c.Stray(300ms));
  EXPECT_EQ(0, c.Ended());
  EXPECT_EQ(1, exchange.Open());
  EXPECT_EQ(0, exchange.LoggedIn());
  // Leaving a login unanswered does not mean leaving it unread: the bytes are taken and recorded,
  // and the login is kept so that a later change of behaviour can answer it.
  EXPECT_EQ(LoginBytes("demo", "demo-secret"), exchange.Received());
  exchange.Behave({});  // the waiting login is answered now
  EXPECT_EQ(kAccepted + kMissingAction, c.Read(kAccepted.size() + kMissingAction.size()));
  EXPECT_EQ(1, exchange.LoggedIn());
}

TEST(FakeExchange, StopsReadingSoThatTheClientsWritesBackUp) {
  Exchange exchange(Behaviour{.read = false});
  Client c(exchange.Port());
  EXPECT_EQ(kGreeting, c.Read(kGreeting.size()));
  const std::string chunk(64 * 1024, 'a');
  size_t written = 0;
  // The loop ends after twenty refused writes, which shows the buffers stay full, or at 256 MiB,
  // so that an exchange that does read cannot keep it going for ever.
  for (int blocked = 0; blocked < 20 && written < (256u << 20);) {
    size_t n = 0;
    // A send may take only part of the chunk, and the next one starts at the chunk's beginning
    // again. That is harmless because all the bytes are the same letter: only their number has to
    // be right.
    const Error e = c.socket().SendSome(chunk.data(), chunk.size(), n);
    if (e == Error::kWouldBlock) {
      ++blocked;  // full: see that it stays full
      std::this_thread::sleep_for(5ms);
      continue;
    }
    ASSERT_EQ(Error::kOk, e);
    written += n;
  }
  EXPECT_LT(written, 256u << 20) << "the writes never backed up";
  EXPECT_EQ("", exchange.Received());
  exchange.Behave({});  // reading again, it takes all that waited
  const auto end = Clock::now() + 5s;
  // The wait ends once enough bytes have been recorded, or after five seconds. The comparison
  // after it then shows a shortfall as well as a surplus.
  while (exchange.Received().size() < written && Clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(std::string(written, 'a'), exchange.Received());
}

TEST(FakeExchange, GoesSilentAfterTheLoginAndKeepsTheConnection) {
  Exchange exchange(Behaviour{Answers::kSilentAfterLogin});
  auto c = LoggedIn(exchange);
  c->Send(LoginBytes("demo", "demo-secret"));  // a keep-alive
  c->Send("Action: Ping\r\n\r\n");
  EXPECT_EQ(0u, exchange.Ring("103", "102").lines);
  EXPECT_EQ(0u, exchange.Write("Event: Noise\r\n\r\n").lines);
  // Unlike a ring or a write, which report 0 lines, a stream stays queued until some session can
  // take it. That is why the exchange is not idle below.
  exchange.Stream({"Event: Noise\r\n\r\n"});
  EXPECT_EQ("", c->Stray(300ms));
  EXPECT_FALSE(exchange.Idle()) << "the stream waits for a session that speaks";
  EXPECT_EQ(0, c->Ended());
  EXPECT_EQ(1, exchange.Open());
  // Silence is only in one direction. The exchange still reads, so the keep-alive and the Ping
  // must arrive after the first login, in the order they were sent.
  EXPECT_TRUE(exchange.WaitUntilReceived(LoginBytes("demo", "demo-secret") +
                                         LoginBytes("demo", "demo-secret") + "Action: Ping"));
}

TEST(FakeExchange, RefusesConnectsWhileStoppedAndListensAgainOnItsPort) {
  Exchange exchange;
  const uint16_t port = exchange.Port();
  auto before = LoggedIn(exchange);
  // A second exchange on a port in use must fail on construction; if it did not, a test could end
  // up talking to the wrong one.
  EXPECT_THROW(Exchange taken({.port = port}), std::runtime_error) << "the port is taken";
  exchange.StopListening();
  Client refused(port);
  EXPECT_FALSE(refused.Connected());
  EXPECT_EQ(Error::kRefused, refused.ConnectError());
  before->Send("Action: Ping\r\n\r\n");  // the open session is kept meanwhile
  EXPECT_EQ("Response: Success\r\nPing: Pong\r\n\r\n", before->Stray());
  exchange.Listen();
  EXPECT_EQ(port, exchange.Port());
  // The client returned here is dropped at once, as only the counts matter. The refused attempt
  // was never accepted, so two connections are counted and not three.
  LoggedIn(exchange);
  EXPECT_EQ(2, exchange.Accepted());
  EXPECT_EQ(2, exchange.LoggedIn());
}

TEST(FakeExchange, EndsSessionsWithACloseOrAResetAlsoRightBehindData) {
  const struct {
    const char* name;
    bool reset;
    std::string last;
  } ends[] = {
      {"close", false, ""},
      {"close behind data", false, "Event: Last\r\n\r\n"},
      {"reset", true, ""},
      {"reset behind data", true, "Event: DialBegin\r\nCallerIDNum: 201\r\n\r\n"},
  };
  for (const auto& e : ends) {
    SCOPED_TRACE(e.name);
    Exchange exchange;
    auto a = LoggedIn(exchange), b = LoggedIn(exchange);
    const Exchange::Sent sent = exchange.EndSessions(e.reset, e.last);
    EXPECT_LE(sent.started, sent.handed);
    for (Client* c : {a.get(), b.get()}) {
      // The data sent right before the end must arrive complete, even when a reset follows it.
      // Reading goes on until the connection ends, so the same call also records how it ended.
      EXPECT_EQ(e.last, c->Read(1 << 20));
      if (!e.reset) {
        EXPECT_EQ(-1, c->Ended()) << "the end of the stream";
      } else if (dorvex::test::RunningUnderWine()) {
        EXPECT_NE(0, c->Ended()) << "Wine's recv reports a reset as an end of stream";
      } else {
        EXPECT_EQ(static_cast<int>(Error::kReset), c->Ended());
      }
    }
    EXPECT_EQ(0, exchange.Open());
    LoggedIn(exchange);  // and it takes the next session
  }
}

TEST(FakeExchange, StreamsToEveryLoggedInSessionInABurstOrPaced) {
  Exchange exchange;
  // Pieces numbered 0 to 9 all have the same length, which a later check uses when it reads four
  // of them as 4 * tick(1).size().
  auto tick = [](int k) { return "Event: Tick\r\nN: " + std::to_string(k) + "\r\n\r\n"; };
  // Queued before anyone is logged in: it waits for the first session.
  exchange.Stream({tick(0)});
  Client stranger(exchange.Port());  // connected, never logged in
  // A connection that has not logged in does not count as a listener, so the queued piece is still
  // waiting after 200 ms.
  EXPECT_FALSE(exchange.WaitUntilIdle(200ms));
  auto a = LoggedIn(exchange);
  EXPECT_EQ(tick(0), a->Read(tick(0).size()));
  // The second session logs in after the first piece has gone out and must not receive it. If it
  // did, its read of the burst below would begin with the wrong piece.
  auto b = LoggedIn(exchange);
  EXPECT_TRUE(exchange.WaitUntilIdle());

  std::vector<std::string> burst;
  for (int k = 1; k <= 500; ++k) burst.push_back(tick(k));
  std::string all;
  for (const auto& piece : burst) all += piece;
  exchange.Stream(burst);
  for (Client* c : {a.get(), b.get()}) EXPECT_EQ(all, c->Read(all.size()));
  EXPECT_TRUE(exchange.WaitUntilIdle());

  constexpr auto kEvery = 100ms;
  exchange.Stream({tick(1), tick(2), tick(3), tick(4)}, kEvery);
  std::vector<Time> came;
  for (int k = 1; k <= 4; ++k) {
    EXPECT_EQ(tick(k), a->Read(tick(k).size()));
    came.push_back(Clock::now());
  }
  for (size_t k = 1; k < came.size(); ++k) {
    // Times are taken from the first arrival. If that one is read late the differences shrink, so
    // 50 ms are allowed: the fourth piece must come at least 250 ms after the first. There is no
    // upper limit, so a slow machine does not fail the test.
    EXPECT_GE(came[k] - came[0], kEvery * static_cast<int>(k) - 50ms) << "piece " << k;
  }
  EXPECT_EQ(tick(1) + tick(2) + tick(3) + tick(4), b->Read(4 * tick(1).size()));
  EXPECT_EQ(kGreeting, stranger.Read(1 << 20, 100ms)) << "only the greeting";
}

TEST(FakeExchange, RingsAndWritesOnEveryLoggedInSessionAndSaysWhen) {
  ExchangeOptions o;
  o.dial_style = DialStyle::kBoth;
  Exchange exchange({.protocol = o});
  const Exchange::Sent nobody = exchange.Ring("103", "102");
  // With nobody logged in nothing is written, so the moment of writing is left equal to the start.
  EXPECT_EQ(0u, nobody.lines);
  EXPECT_EQ(nobody.started, nobody.writing);
  auto a = LoggedIn(exchange), b = LoggedIn(exchange);
  const Exchange::Sent rang = exchange.Ring("103", "102");
  EXPECT_LE(rang.started, rang.writing);
  EXPECT_LE(rang.writing, rang.handed);
  size_t lines = 0;
  for (Client* c : {a.get(), b.get()}) {
    const std::string call = c->Stray();
    // Each line end is counted, blank lines included, and summed over both sessions, because the
    // reported number covers all the sessions written to.
    lines += static_cast<size_t>(std::count(call.begin(), call.end(), '\n'));
    EXPECT_EQ((std::vector<std::string>{"Event: Dial", "Event: DialBegin"}), EventsIn(call));
    for (const auto& block : Blocks(call)) {
      EXPECT_TRUE(ValueIn(block, "CallerID") == "103" || ValueIn(block, "CallerIDNum") == "103");
    }
  }
  EXPECT_EQ(lines, rang.lines);
  const std::string noise = "Event: Noise\r\nN: 1\r\n\r\n";
  // The noise has two headers and a blank line, so three lines on each of two sessions make 6.
  EXPECT_EQ(6u, exchange.Write(noise).lines);
  for (Client* c : {a.get(), b.get()}) EXPECT_EQ(noise, c->Read(noise.size()));
}

TEST(FakeExchange, CountsConnectsAndLoginsAndKeepsEveryByteOfEachConnection) {
  Exchange exchange;
  const std::string login = LoginBytes("demo", "demo-secret");
  LoggedIn(exchange)->Send("Action: Ping\r\n\r\n");
  {
    Client stranger(exchange.Port());
    stranger.Send("no request\r\n");
    // The wait is inside the scope so that the bytes have been recorded before the client's
    // destructor closes the connection.
    ASSERT_TRUE(exchange.WaitUntilReceived("no request\r\n"));
  }
  // The first two clients are gone, but the exchange notices that in its own time. Without this
  // wait the count of open connections below could still include them.
  ASSERT_TRUE(exchange.WaitUntilDisconnected());
  auto last = LoggedIn(exchange);
  EXPECT_EQ(3, exchange.Accepted());
  EXPECT_EQ(1, exchange.Open());
  ASSERT_EQ(2, exchange.LoggedIn());
  EXPECT_LT(exchange.LoginAt(0), exchange.LoginAt(1));
  // Connections are numbered from 1 in the order they were accepted, while LoginAt counts from 0.
  // The second connection did not log in, so login 1 belongs to connection 3. A number not reached
  // yet gives no bytes.
  const struct {
    int connection;
    std::string bytes;
  } received[] = {
      {1, login + "Action: Ping\r\n\r\n"},
      {2, "no request\r\n"},
      {3, login},
      {Exchange::kLatest, login},
      {Exchange::kAll, login + "Action: Ping\r\n\r\n" + "no request\r\n" + login},
      {4, ""},
  };
  for (const auto& r : received)
    EXPECT_EQ(r.bytes, exchange.Received(r.connection)) << r.connection;
}

TEST(FakeExchange, ReplaysARecordedSessionAfterTheLogin) {
  const std::string recording = Recorded(kAsterisk22Direct, kAsterisk22DirectSize);
  const std::string greeting = recording.substr(0, recording.find('\n') + 1);
  ExchangeOptions o;
  o.replay = recording;
  Exchange exchange({.protocol = o});
  Client c(exchange.Port());
  EXPECT_EQ(greeting, c.Read(greeting.size()));
  c.Send(LoginBytes("dorvex", "Live-s3cret"));
  EXPECT_EQ(recording.substr(greeting.size()), c.Read(recording.size() - greeting.size()));
  c.Send(kOriginate);
  EXPECT_EQ("", c.Stray());
  EXPECT_EQ(1, exchange.LoggedIn());
}

// Over the wire: every logged-in session hears the same call at its times; one that connects
// after a drop, mid-call, lists the channels still up and hears the rest of the call.
TEST(FakeExchange, PlaysAWholeCallToEverySessionAndListsItsChannelsAfterADrop) {
  Exchange exchange;
  auto a = LoggedIn(exchange), b = LoggedIn(exchange);
  const auto started = Clock::now();
  // The answer is due at 300 ms and the hang-up at 300 + 600 = 900 ms. The steps below must fit
  // that timing: the drop comes while it rings, and the return after the answer but before the
  // end.
  const Exchange::Sent sent = exchange.Call(Plan(CallEnd::kCallerHangsUp, 300ms, 600ms));
  EXPECT_LT(0u, sent.lines);
  EXPECT_EQ(2u, exchange.ChannelsUp());
  std::string heard_a = a->Read(1 << 20, 100ms);
  EXPECT_EQ(8u, EventsIn(heard_a).size()) << "the dialling, at once";
  EXPECT_EQ(sent.linkedid, ValueIn(Blocks(heard_a)[0], "Linkedid"));
  a->socket().Close();  // a drop mid-call; the client comes back after the answer
  std::this_thread::sleep_for(400ms);
  auto c = LoggedIn(exchange);
  c->Send("Action: CoreShowChannels\r\nActionID: after-drop\r\n\r\n");
  // This wait of 200 ms begins about half a second into the call and must be over before the
  // hang-up, or the closing events would be read as part of the list.
  const std::string listed = c->Read(1 << 20, 200ms);
  auto blocks = Blocks(listed);
  ASSERT_EQ(4u, blocks.size()) << listed;
  EXPECT_EQ("Event: CoreShowChannel", blocks[1][0]);
  EXPECT_EQ(sent.linkedid, ValueIn(blocks[1], "Linkedid"));
  EXPECT_EQ("Up", ValueIn(blocks[2], "ChannelStateDesc"));
  EXPECT_EQ("ListItems: 2", blocks[3].back());
  const std::string rest = c->Read(1 << 20, 1000ms);
  EXPECT_GE(Clock::now() - started, 900ms);
  EXPECT_EQ(std::vector<std::string>({"Event: HangupRequest", "Event: BridgeLeave",
                                      "Event: BridgeLeave", "Event: SoftHangupRequest",
                                      "Event: BridgeDestroy", "Event: Hangup", "Event: Hangup"}),
            EventsIn(rest));
  const std::string heard_b = b->Read(1 << 20, 200ms);
  EXPECT_EQ(heard_a.substr(0, 100), heard_b.substr(0, 100)) << "the same channels";
  // The second session was not read until now, so it holds the entire call. Its last bytes must be
  // those the returning client heard, ids included.
  EXPECT_EQ(heard_b.size() - rest.size(), heard_b.rfind(rest)) << "the same end";
  EXPECT_EQ(0u, exchange.ChannelsUp());
}

// A restart mid-call: the sessions end, the calls are gone without a Hangup, and a client that
// logs in again hears nothing more of them and is told of no channel.
TEST(FakeExchange, ARestartDropsItsCallsWithoutAWord) {
  Exchange exchange;
  auto before = LoggedIn(exchange);
  exchange.Call(Plan(CallEnd::kCalleeHangsUp, 200ms, 400ms));
  EXPECT_EQ(8u, EventsIn(before->Read(1 << 20, 100ms)).size());
  // The sessions are ended before the calls are dropped, so no session is left that could hear of
  // the calls going. The 2 returned below is the number of channels of the one call, not the
  // number of calls.
  exchange.EndSessions(true);
  EXPECT_EQ(2u, exchange.DropCalls());
  EXPECT_EQ(0u, exchange.ChannelsUp());
  auto after = LoggedIn(exchange);
  after->Send("Action: CoreShowChannels\r\nActionID: 2\r\n\r\n");
  EXPECT_EQ(
      "Response: Success\r\nActionID: 2\r\nEventList: start\r\nMessage: Channels will follow\r\n"
      "\r\nEvent: CoreShowChannelsComplete\r\nActionID: 2\r\nEventList: Complete\r\n"
      "ListItems: 0\r\n\r\n",
      after->Stray(800ms))
      << "and neither the answer nor the hang-up of the dropped call";
  exchange.Call(Plan(CallEnd::kBusy, 0ms));  // the next call is heard as ever
  EXPECT_EQ("Event: Newchannel", EventsIn(after->Read(1 << 20, 200ms)).at(0));
}

// A session that has gone silent hears nothing of a call meanwhile; speaking again, it sends
// what the call said in the meantime at once, as an exchange that stalled and caught up.
TEST(FakeExchange, ASilentSessionHoldsACallsEventsUntilItSpeaksAgain) {
  Exchange exchange(Behaviour{Answers::kSilentAfterLogin});
  auto c = LoggedIn(exchange);
  exchange.Call(Plan(CallEnd::kCalleeHangsUp, 50ms, 50ms));
  EXPECT_EQ("", c->Stray(300ms));
  // The call needs only 50 + 50 = 100 ms, so it is over within the 300 ms wait. Calls run by the
  // clock and not by whether a session is able to speak.
  EXPECT_EQ(0u, exchange.ChannelsUp()) << "the call went on without the session";
  exchange.Behave({});
  const std::string late = c->Stray(300ms);
  // The count shows that no event of the call was lost while the session was silent, and the last
  // one that they came in order up to the end.
  EXPECT_EQ(21u, EventsIn(late).size()) << late;
  EXPECT_EQ("Event: Hangup", EventsIn(late).back());
}

// Scripted steps act on the oldest open connection, and carry over to the next one; a send whose
// connection ended before the system took it all starts again there.
TEST(FakeExchange, AScriptedSendCutOffByTheClientStartsAgainOnTheNextConnection) {
  Exchange peer(kScripted);
  // The size matters: with the client reading only a little, the system cannot take it all, so the
  // send is sure to be unfinished when the client leaves. The marker in front tells a fresh start
  // from a continuation, which would begin with dots.
  const std::string big = "<start>" + std::string(32u << 20, '.');  // more than the sockets hold
  // The steps run in this order, each waiting for the one before it. The send after the big one
  // would show at once if the script had moved on when the connection was lost.
  peer.AwaitReceived("go\r\n").Send(big).Send("<after>").CloseConnection();
  Client first(peer.Port());
  EXPECT_EQ("", first.Read(1, 200ms)) << "no greeting, and the script waits for its line";
  first.Send("go\r\n");
  EXPECT_EQ(big.substr(0, 100000), first.Read(100000));
  first.socket().Close();  // most of it unread
  // The second client connects only once the loss has been noticed, so that the script has no old
  // connection left to act on.
  ASSERT_TRUE(peer.WaitUntilDisconnected());
  Client second(peer.Port());
  EXPECT_EQ("<start>", second.Read(7)) << "from its start, not what came after it";
  EXPECT_FALSE(peer.Idle());
  EXPECT_EQ(2, peer.Accepted());
  // What was received stays with its own connection. The line awaited by the script came on the
  // first one and need not be sent again on the second.
  EXPECT_EQ("go\r\n", peer.Received(1));
}

}  // namespace
}  // namespace dorvex::fake
