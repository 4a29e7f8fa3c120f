// The call journal of the shipped add-in, seen from the host: TrackCalls (method 2), a recorded
// Asterisk 22 call played by the exchange, TakeCallRecords (method 3) parsed and compared; the
// nudge event; the bound of 10 000 waiting records; Call (method 4) and the id it sends; and
// tracking never switched on, which must leave the wire and the events exactly as they were.
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>

#include "abi/host_fixture.h"
#include "fixtures/calls.h"
#include "support/journal_json.h"
#include "tools/fake_exchange/exchange.h"

namespace dorvex::abi_test {
namespace {

using dorvex::fake::Exchange;
using dorvex::fake::kScripted;
using dorvex::test::JsonRecord;
using dorvex::test::ParseJsonRecords;
using hk::Record;
using hk::Variant;

// Positions the host uses to name the methods in CallAsFunc; the numbers themselves are the
// contract, so reordering these names must not change them.
enum Method { kInit = 0, kOriginate = 1, kTrackCalls = 2, kTakeCallRecords = 3, kCall = 4 };

// Has to match, byte for byte, what a login with the user and secret given in Login puts on the
// wire: the scripted exchange waits for exactly this, and the last test compares the whole
// received stream with two copies of it.
const std::string kLogin = "Action: login\r\nUsername: demo\r\nSecret: demo-secret\r\n\r\n";

// The size is passed along, so a zero byte in the recording does not cut the string short.
std::string Bytes(const unsigned char* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// A recorded session cut in two: the greeting and the login's answer, then the call.
struct Recording {
  // The greeting is the first line with its CR LF, the login's answer runs up to the first
  // Newchannel, and the call follows. A recording without "Event: Newchannel" makes the last
  // substr start at npos and throw std::out_of_range.
  explicit Recording(std::string all) {
    const size_t call_at = all.find("Event: Newchannel");
    const size_t greeting_end = all.find("\r\n") + 2;
    greeting = all.substr(0, greeting_end);
    accepted = all.substr(greeting_end, call_at - greeting_end);
    const size_t goodbye = all.find("Response: Goodbye");
    // With no Goodbye in the recording, npos is passed as the length and the call runs to the end
    // of the text.
    call = all.substr(call_at, goodbye == std::string::npos ? goodbye : goodbye - call_at);
  }
  std::string greeting, accepted, call;
};

// The search goes on behind the inserted text, so a replacement that contains `what` is not
// replaced again. `what` must not be empty: an empty string is found at every position and the
// loop would not end.
std::string ReplaceAll(std::string text, std::string_view what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// Call `k` of many: the recorded one with its ids and channel names made its own, and only the
// events the journal reads.
std::string NumberedCall(const std::string& call, int k) {
  // The dot belongs to the replaced prefix, so the digits after it survive: for k = 3 an id
  // 1798672568.0 becomes 1900000003.0.
  const std::string id = std::to_string(1900000000 + k) + ".";
  // Ten bytes hold the dash, eight hex digits and the terminating zero. Two numbers per call keep
  // the channels of different calls apart: k = 5002 gives -00002714 and -00002715.
  char first[10], second[10];
  std::snprintf(first, sizeof first, "-%08x", 2 * k);
  std::snprintf(second, sizeof second, "-%08x", 2 * k + 1);
  std::string out;
  size_t at = 0;
  while (at < call.size()) {
    const size_t end = call.find("\r\n\r\n", at);
    // A last block without its blank line is left out, so the output holds whole events.
    if (end == std::string::npos) break;
    std::string block = call.substr(at, end + 4 - at);
    at = end + 4;
    // A view into `block`: it must not be read after the block is moved from below. The whole
    // first line is compared, so an event whose name merely starts like a wanted one does not
    // pass.
    const std::string_view name = std::string_view(block).substr(0, block.find("\r\n"));
    bool read = false;
    for (std::string_view wanted : {"Event: Newchannel", "Event: DialBegin", "Event: DialEnd",
                                    "Event: HangupRequest", "Event: Hangup"}) {
      read = read || name == wanted;
    }
    if (!read) continue;
    block = ReplaceAll(std::move(block), "1798672568.", id);
    // The order is harmless because `first` ends in an even number, 2k, and so can never be the
    // -00000001 that the next line looks for.
    block = ReplaceAll(std::move(block), "-00000000", first);
    block = ReplaceAll(std::move(block), "-00000001", second);
    out += block;
  }
  return out;
}

// The helpers report a failed call through EXPECT and carry on, so a test has to check the
// returned record or value itself before it relies on it.
class ShippedJournalTest : public HostTest {
 protected:
  ShippedJournalTest() : HostTest(DORVEX_SHIPPED_PATH) {}

  // `ret` is emptied before the call, so a type found in it afterwards was set by the call. A text
  // returned there is the test's to release through mm_ before `ret` is used again.
  uint8_t CallTexts(Record* r, int32_t num, std::initializer_list<std::u16string> args,
                    Variant* ret) {
    std::vector<std::u16string> texts(args);
    std::vector<Variant> params(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) hk::VariantSetText(&params[i], texts[i].c_str());
    hk::VariantEmpty(ret);
    return hk::CallAsFunc(r, num, ret, params.data(), static_cast<int32_t>(params.size()));
  }
  // A refused login is the value false, while CallAsFunc itself must still succeed; the two are
  // checked apart so that a test can tell them from each other.
  bool Login(Record* r, uint16_t port, const char16_t* extension = u"102") {
    Variant ret;
    const std::u16string p = hk::FromUtf8(std::to_string(port));
    EXPECT_EQ(1, CallTexts(r, kInit, {u"127.0.0.1", p, u"demo", u"demo-secret", extension}, &ret));
    return hk::TypeOf(ret) == hk::kVtBool && ret.bVal == 1;
  }
  // A failed ASSERT leaves this function but not the test that called it.
  void TrackCalls(Record* r, bool on) {
    Variant param, ret;
    hk::VariantSetBool(&param, on);
    hk::VariantEmpty(&ret);
    ASSERT_EQ(1, hk::CallAsFunc(r, kTrackCalls, &ret, &param, 1));
    EXPECT_EQ(hk::kVtBool, hk::TypeOf(ret));
    EXPECT_EQ(1, ret.bVal);
  }
  // Method 3's text, released as the host releases it.
  std::string TakeCallRecords(Record* r) {
    Variant ret;
    hk::VariantEmpty(&ret);
    EXPECT_EQ(1, hk::CallAsFunc(r, kTakeCallRecords, &ret, nullptr, 0));
    EXPECT_EQ(hk::kVtPwstr, hk::TypeOf(ret));
    // The string members mean something only for a text, so nothing below may touch them for
    // another type.
    if (hk::TypeOf(ret) != hk::kVtPwstr) return std::string();
    EXPECT_TRUE(hk::MemoryOwns(&mm_, ret.str.ptr)) << "the records are not in host memory";
    // Copied into a string of our own, since the host's block is released before the conversion to
    // UTF-8.
    const std::u16string text = hk::VariantText(ret);
    EXPECT_EQ(text.size(), ret.str.len);
    hk::MemoryRelease(&mm_, ret.str.ptr);
    return hk::ToUtf8(text);
  }
  // Taking removes the records from the component, so a second call gives just what came since. A
  // test that polls has to keep what it got.
  std::vector<JsonRecord> Records(Record* r) {
    const std::string json = TakeCallRecords(r);
    std::vector<JsonRecord> records;
    std::string error;
    EXPECT_TRUE(ParseJsonRecords(json, records, &error)) << error << ": " << json.substr(0, 300);
    return records;
  }
  // The nudge and the incoming call are both external events; the text tells them apart, "Call"
  // for a nudge and "New" for a call.
  std::vector<hk::ConnectionCall> Nudges() const {
    std::vector<hk::ConnectionCall> out;
    for (const auto& c : hk::ConnectionCallsOf(&conn_, hk::CallKind::kExternalEvent)) {
      if (c.text == u"Call") out.push_back(c);
    }
    return out;
  }
  // A component logged in to `exchange`, which plays `recording`'s greeting and login answer.
  Record* LoggedIn(Exchange& exchange, const Recording& recording, bool track) {
    // The script is queued before the component exists, so the greeting and the answer are ready
    // when Login connects. Tracking goes on before the login, so no event of the session can
    // precede it.
    exchange.Send(recording.greeting).AwaitReceived(kLogin).Send(recording.accepted);
    Record* r = Attached(u"TMyClass");
    if (r == nullptr) return nullptr;
    if (track) TrackCalls(r, true);
    EXPECT_TRUE(Login(r, exchange.Port()));
    EXPECT_TRUE(PumpUntil([&] { return exchange.Idle(); }, 5.0));
    return r;
  }
};

TEST_F(ShippedJournalTest, ARecordedCallGivesItsThreeRecordsAndANudgeForEachArrival) {
  const Recording rec(Bytes(kCallCallerHangsUp, kCallCallerHangsUpSize));
  Exchange exchange(kScripted);
  Record* r = LoggedIn(exchange, rec, true);
  ASSERT_NE(nullptr, r);
  exchange.Send(rec.call);
  // Nothing is taken meanwhile, so the count grows with the records and reaches 3 when ringing,
  // answered and ended all wait.
  ASSERT_TRUE(PumpUntil([&] { return !Nudges().empty() && Nudges().back().data == u"3"; }, 10.0))
      << Nudges().size() << " nudges";
  // A fourth record arriving late would show in the count below.
  hk::PumpMessages(100, nullptr);

  const std::vector<JsonRecord> records = Records(r);
  ASSERT_EQ(3u, records.size());
  const char* events[] = {"ringing", "answered", "ended"};
  const std::regex time(
      "20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\.[0-9]{3}Z");
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const JsonRecord& j = records[i];
    EXPECT_EQ(events[i], j.at("event"));
    EXPECT_EQ("1798672549.0", j.at("call"));
    EXPECT_EQ("incoming", j.at("direction"));
    EXPECT_EQ("101", j.at("number"));
    EXPECT_EQ("102", j.at("extension"));
    // The call came from outside and not through method 4, so there is no request id to carry.
    EXPECT_EQ("", j.at("request"));
    EXPECT_TRUE(std::regex_match(j.at("time"), time)) << j.at("time");
  }
  EXPECT_EQ("answered", records[2].at("outcome"));
  EXPECT_EQ("16", records[2].at("cause"));
  EXPECT_EQ("[]", TakeCallRecords(r)) << "taken records are gone";

  // The nudges: each the number waiting; the incoming call's own event is never wiped by one.
  const auto calls = hk::ConnectionCalls(&conn_);
  // On Windows the component empties the event buffer before it raises "New", which is allowed;
  // from that event on, emptying the buffer would lose the call for the host.
  bool after_new = false;
  for (const auto& c : calls) {
    if (c.kind == hk::CallKind::kExternalEvent && c.text == u"New") after_new = true;
    if (after_new) {
      EXPECT_NE(hk::CallKind::kCleanEventBuffer, c.kind) << "a nudge emptied the queue";
    }
  }
  EXPECT_TRUE(after_new);
  for (const auto& n : Nudges()) {
    EXPECT_EQ(u"Asterisk", n.source);
    // atoi gives 0 for a text that is no number, and the lower bound then fails.
    const int waiting = std::atoi(hk::ToUtf8(n.data).c_str());
    EXPECT_GE(waiting, 1);
    EXPECT_LE(waiting, 3);
#if defined(_WIN32)
    EXPECT_EQ(std::this_thread::get_id(), n.thread);
#endif
  }
}

TEST_F(ShippedJournalTest, AtMost10000RecordsWaitAndTheTakeSaysHowManyWentBeforeThem) {
  const Recording rec(Bytes(kCallBusy, kCallBusySize));
  Exchange exchange(kScripted);
  Record* r = LoggedIn(exchange, rec, true);
  ASSERT_NE(nullptr, r);
  // 5003 calls make 10 006 records, 6 over the bound: both records of calls 0, 1 and 2 are
  // dropped.
  constexpr int kCalls = 5003;  // a ringing and an ended record each
  std::string calls;
  for (int k = 0; k < kCalls; ++k) calls += NumberedCall(rec.call, k);
  exchange.Send(calls);
  ASSERT_TRUE(PumpUntil(
      [&] {
        // The count stands at 10 001 from the first drop on: the 10 000 kept records and the
        // overflow record put before them.
        const auto n = Nudges();
        return exchange.Idle() && !n.empty() && n.back().data == u"10001";
      },
      90.0))
      << (Nudges().empty() ? std::string("no nudge") : hk::ToUtf8(Nudges().back().data));
  const std::vector<JsonRecord> records = Records(r);
  ASSERT_EQ(10001u, records.size());
  EXPECT_EQ("overflow", records[0].at("event"));
  EXPECT_EQ("6", records[0].at("dropped"));
  // The oldest went: the first kept is call 3's ringing, the last call 5002's end.
  EXPECT_EQ("ringing", records[1].at("event"));
  EXPECT_EQ("1900000003.0", records[1].at("call"));
  EXPECT_EQ("ended", records.back().at("event"));
  EXPECT_EQ("busy", records.back().at("outcome"));
  EXPECT_EQ("1900005002.0", records.back().at("call"));
  EXPECT_EQ("[]", TakeCallRecords(r));
}

TEST_F(ShippedJournalTest, CallReturnsTheActionIdItSentAndTheCallsRecordsCarryIt) {
  // Here the exchange follows a call plan in place of a recording, because the id in the Originate
  // is not known beforehand.
  dorvex::fake::ExchangeOptions options;
  dorvex::fake::CallPlan plan;
  plan.caller = "101";
  plan.callee = "2002";
  plan.ring_for = std::chrono::milliseconds(50);
  plan.talk_for = std::chrono::milliseconds(50);
  options.originated_call = plan;
  Exchange exchange({.protocol = options});
  Record* r = Attached(u"TMyClass");
  ASSERT_NE(nullptr, r);
  TrackCalls(r, true);
  // Extension 101 is the calling side of the plan, which is why the records below are outgoing.
  ASSERT_TRUE(Login(r, exchange.Port(), u"101"));
  Variant ret;
  ASSERT_EQ(1, CallTexts(r, kCall, {u"PJSIP/101", u"2002", u"live"}, &ret));
  ASSERT_EQ(hk::kVtPwstr, hk::TypeOf(ret));
  const std::string id = hk::ToUtf8(hk::VariantText(ret));
  hk::MemoryRelease(&mm_, ret.str.ptr);
  EXPECT_TRUE(std::regex_match(id, std::regex("dorvex-[0-9]+-[0-9a-f]{8}"))) << id;
  // A peer that names its technology keeps it in Channel, while Callerid carries the bare 101.
  // Compare the plain "101" further down, which is sent as SIP/101.
  const std::string action = "Action: Originate\r\nActionID: " + id +
                             "\r\nChannel: PJSIP/101\r\nContext: live\r\nExten: 2002\r\n"
                             "Priority: 1\r\nCallerid: 101\r\nAsync: true\r\n\r\n";
  ASSERT_TRUE(PumpUntil([&] { return exchange.Received().find(action) != std::string::npos; }, 5.0))
      << exchange.Received();
  std::vector<JsonRecord> records;
  ASSERT_TRUE(PumpUntil(
      [&] {
        // Every poll empties the journal, so the records are gathered across polls until the last
        // one is the end of the call.
        for (JsonRecord& j : Records(r)) records.push_back(std::move(j));
        return !records.empty() && records.back().at("event") == "ended";
      },
      10.0));
  for (const JsonRecord& j : records) {
    EXPECT_EQ(id, j.at("request")) << j.at("event");
    EXPECT_EQ("outgoing", j.at("direction"));
  }
  // A second Call gets another id; Originate still sends none.
  ASSERT_EQ(1, CallTexts(r, kCall, {u"101", u"2003", u"live"}, &ret));
  const std::string id2 = hk::ToUtf8(hk::VariantText(ret));
  hk::MemoryRelease(&mm_, ret.str.ptr);
  EXPECT_NE(id, id2);
  ASSERT_EQ(1, CallTexts(r, kOriginate, {u"101", u"2004", u"live"}, &ret));
  // Channel follows the Action line directly, so an ActionID between them would keep this text
  // from being found.
  const std::string plain =
      "Action: Originate\r\nChannel: SIP/101\r\nContext: live\r\nExten: "
      "2004\r\nPriority: 1\r\nCallerid: 101\r\nAsync: true\r\n\r\n";
  EXPECT_TRUE(PumpUntil([&] { return exchange.Received().find(plain) != std::string::npos; }, 5.0));
}

TEST_F(ShippedJournalTest, CallWithoutASessionIsOriginatesErrorRecord) {
  Record* r = Attached(u"TMyClass");
  ASSERT_NE(nullptr, r);
  Variant ret;
  EXPECT_EQ(0, CallTexts(r, kCall, {u"101", u"102", u"from-internal"}, &ret));
  // There is still no session, yet the error names the number: parameters are checked before the
  // connection. Sent as it is, the CR LF would end the Exten line and start another header.
  EXPECT_EQ(0, CallTexts(r, kCall, {u"101", u"102\r\nAction: Hangup", u"from-internal"}, &ret));
  EXPECT_EQ(hk::kVtEmpty, hk::TypeOf(ret));
  const auto errors = hk::ConnectionCallsOf(&conn_, hk::CallKind::kAddError);
  ASSERT_EQ(2u, errors.size());
  EXPECT_EQ("Not Connected", hk::ToUtf8(errors[0].text));
  EXPECT_EQ(
      "Originate: the number (parameter 2) must not contain CR or LF or be longer than the "
      "exchange accepts",
      hk::ToUtf8(errors[1].text));
  for (const auto& e : errors) {
    EXPECT_EQ(1006, e.code);
    EXPECT_EQ(kEFail, e.scode);
  }
  // Neither tracking nor a login is needed for a take; it gives an empty array and adds no error.
  // The zero below shows that no host block is left after it and the refused calls.
  EXPECT_EQ("[]", TakeCallRecords(r));
  EXPECT_EQ(0u, mm_.live);
}

// Tracking never switched on: the recorded call, a drop and the login after it give the bytes
// and the events the component has always given.
TEST_F(ShippedJournalTest, TrackingNeverOnGivesTodaysBytesAndEvents) {
  const Recording rec(Bytes(kCallCallerHangsUp, kCallCallerHangsUpSize));
  Exchange exchange(kScripted);
  Record* r = LoggedIn(exchange, rec, false);
  ASSERT_NE(nullptr, r);
  exchange.Send(rec.call);
  ASSERT_TRUE(PumpUntil(
      [&] {
        return exchange.Idle() && hk::ConnectionCount(&conn_, hk::CallKind::kExternalEvent) >= 1;
      },
      10.0));
  hk::PumpMessages(100, nullptr);  // the rest of the call is read
  // The test does not log in again: the component has to reconnect by itself and send the same
  // login to the second connection.
  exchange.ResetConnection().Send(rec.greeting).AwaitReceived(kLogin).Send(rec.accepted);
  ASSERT_TRUE(PumpUntil([&] { return exchange.Idle() && exchange.Accepted() == 2; }, 10.0));
  hk::PumpMessages(300, nullptr);
  // Received covers both connections, so equality rules out any extra action caused by the call or
  // the drop.
  EXPECT_EQ(kLogin + kLogin, exchange.Received());
  const auto calls = hk::ConnectionCalls(&conn_);
#if defined(_WIN32)
  // The exact count also shows that neither a nudge nor an error record for the drop reached the
  // host.
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ(hk::CallKind::kCleanEventBuffer, calls[0].kind);
  EXPECT_EQ(hk::CallKind::kSetEventBufferDepth, calls[1].kind);
  EXPECT_EQ(2, calls[1].depth);
  const hk::ConnectionCall& e = calls[2];
#else
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(hk::CallKind::kSetEventBufferDepth, calls[0].kind);
  EXPECT_EQ(1000, calls[0].depth);
  const hk::ConnectionCall& e = calls[1];
#endif
  EXPECT_EQ(hk::CallKind::kExternalEvent, e.kind);
  EXPECT_EQ(u"Asterisk", e.source);
  EXPECT_EQ(u"New", e.text);
  EXPECT_EQ(u"101", e.data);
  // A call that passed while tracking was off is not kept for a later take.
  EXPECT_EQ("[]", TakeCallRecords(r));
}

}  // namespace
}  // namespace dorvex::abi_test
