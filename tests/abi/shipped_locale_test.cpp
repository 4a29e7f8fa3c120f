// The language of the shipped add-in's own texts, as the host picks it through SetLocale: every
// error record we write comes in Russian for a Russian locale ("ru", "ru_RU", in any case) and in
// English for any other or none; the texts configurations test for ("Not Connected", the
// event's "Asterisk" and "New") are the same in every locale. Each text is provoked as a script
// would meet it: bad parameters, a plain port behind tls://, certificates the TLS front serves,
// an exchange that stops reading.
#include <string>
#include <vector>

#include "abi/host_fixture.h"
#include "support/tls_front.h"
#include "tools/fake_exchange/exchange.h"

namespace dorvex::abi_test {
namespace {

using fake::Exchange;
using hk::Record;
using hk::Variant;
using test::TlsFront;

constexpr int32_t kInit = 0;
constexpr int32_t kOriginate = 1;
constexpr int32_t kCall = 4;
constexpr uint16_t kRecordFails = 1006;  // the call fails: an exception in the script
constexpr uint16_t kRecordShown = 1003;  // shown; the call itself succeeds

struct Locale {
  const char16_t* name;  // null: SetLocale never called
  bool russian;
};
const Locale kLocales[] = {
    {u"ru", true},          {u"ru_RU", true},  {u"RU_ru", true}, {u"Ru-rU", true},
    {u"ru_RU.UTF-8", true}, {nullptr, false},  {u"", false},     {u"en", false},
    {u"en_US", false},      {u"de_DE", false}, {u"rus", false},  {u"r", false},
};

// A text the host may see, in both languages.
struct Text {
  const char* english;
  const char* russian;
};
const Text kBadFingerprint = {
    "TLS: the sha256 fingerprint is badly written (64 hex digits, colons between bytes allowed)",
    "TLS: отпечаток sha256 записан неверно (нужно 64 шестнадцатеричные цифры, между байтами можно "
    "ставить двоеточия)"};
const Text kHandshake = {"TLS: the handshake with the exchange failed",
                         "TLS: не удалось установить защищённое соединение с АТС"};
const Text kUntrusted = {"TLS: the exchange's certificate is not trusted",
                         "TLS: сертификат АТС не является доверенным"};
const Text kPinMismatch = {"TLS: the exchange's certificate does not match the sha256 fingerprint",
                           "TLS: сертификат АТС не совпадает с отпечатком sha256"};
const Text kBadPeer = {
    "Originate: the peer (parameter 1) must not contain CR or LF or be longer than the exchange "
    "accepts",
    "Оригинация: абонент (параметр 1) не должен содержать перевод строки (CR, LF) и быть длиннее, "
    "чем "
    "принимает АТС"};
const Text kBadNumber = {
    "Originate: the number (parameter 2) must not contain CR or LF or be longer than the exchange "
    "accepts",
    "Оригинация: номер (параметр 2) не должен содержать перевод строки (CR, LF) и быть длиннее, "
    "чем принимает "
    "АТС"};
const Text kBadContext = {
    "Originate: the context (parameter 3) must not contain CR or LF or be longer than the exchange "
    "accepts",
    "Оригинация: контекст (параметр 3) не должен содержать перевод строки (CR, LF) и быть длиннее, "
    "чем "
    "принимает АТС"};
const Text kOutputFull = {
    "Originate: the exchange is not taking actions (earlier requests are still waiting to be "
    "sent)",
    "Оригинация: АТС не принимает команды (прежние запросы ещё ждут отправки)"};

std::string Name(const Locale& l) { return l.name ? "'" + hk::ToUtf8(l.name) + "'" : "none"; }
std::string Expected(const Text& t, bool russian) { return russian ? t.russian : t.english; }

class ShippedLocale : public HostTest {
 protected:
  ShippedLocale() : HostTest(DORVEX_SHIPPED_PATH) {}

  // The 1C host keeps an add-in loaded for the life of its process, and the add-in's one TLS
  // context (with the system's trust store) lives as long: held here the same way, so that the
  // leak check at exit does not count what an unloaded library left reachable from nowhere.
  static void SetUpTestSuite() {
    static hk::Module held{};
    if (!held.GetClassObject) hk::ModuleLoad(&held, hk::HostPath(DORVEX_SHIPPED_PATH).c_str());
  }

  // A record attached as the host attaches it, with its own connection, told `locale`.
  Record* Attach(const Locale& locale, hk::Connection** conn) {
    *conn = AnotherConnection();
    Record* r = Attached(u"TMyClass", *conn);
    if (r && locale.name) hk::SetLocale(r, locale.name);
    return r;
  }

  uint8_t Call(Record* r, int32_t method, std::vector<std::u16string> args, Variant* ret) {
    std::vector<Variant> params(args.size());
    for (size_t i = 0; i < args.size(); ++i) hk::VariantSetText(&params[i], args[i].c_str());
    hk::VariantEmpty(ret);
    return hk::CallAsFunc(r, method, ret, params.data(), static_cast<int32_t>(params.size()));
  }

  // The initialisation's value.
  bool Init(Record* r, const std::string& host, uint16_t port,
            const std::u16string& port_text = {}) {
    Variant ret;
    const std::u16string p = port_text.empty() ? hk::FromUtf8(std::to_string(port)) : port_text;
    EXPECT_EQ(1, Call(r, kInit, {hk::FromUtf8(host), p, u"test", u"test", u"102"}, &ret)) << host;
    EXPECT_EQ(hk::kVtBool, hk::TypeOf(ret));
    return ret.bVal == 1;
  }

  // The one error record on `conn` since `from`: its code and text.
  static bool OneRecord(const hk::Connection& conn, size_t from, uint16_t code, std::string* text) {
    const auto records = hk::ConnectionCallsOf(&conn, hk::CallKind::kAddError);
    EXPECT_EQ(from + 1, records.size());
    if (records.size() != from + 1) return false;
    const auto& c = records.back();
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(hk::ToUtf8(kErrorSource), hk::ToUtf8(c.source)) << "the source is always Russian";
    *text = hk::ToUtf8(c.text);
    return true;
  }

  static size_t RecordCount(const hk::Connection& conn) {
    return hk::ConnectionCallsOf(&conn, hk::CallKind::kAddError).size();
  }
};

TEST_F(ShippedLocale, OurTextsFollowTheHostsLocale) {
  Exchange plain;  // greets in clear: a plain port behind tls://
  for (const Locale& locale : kLocales) {
    SCOPED_TRACE("locale " + Name(locale));
    hk::Connection* conn = nullptr;
    Record* r = Attach(locale, &conn);
    ASSERT_NE(nullptr, r);
    std::string text;

    EXPECT_FALSE(Init(r, "tls://127.0.0.1?sha256=12:34", plain.Port()));
    if (OneRecord(*conn, 0, kRecordShown, &text)) {
      EXPECT_EQ(Expected(kBadFingerprint, locale.russian), text);
    }
    EXPECT_FALSE(Init(r, "tls://127.0.0.1", plain.Port()));
    if (OneRecord(*conn, 1, kRecordShown, &text)) {
      EXPECT_EQ(Expected(kHandshake, locale.russian), text);
    }

    // Each Originate parameter that would leave its header line, in Originate and in Call, on
    // a component with no session: the bad value is named before "Not Connected".
    const struct {
      std::vector<std::u16string> args;
      const Text* text;
    } bad[] = {
        {{u"10\r\n1", u"2002", u"from-internal"}, &kBadPeer},
        {{u"101", u"2002\n", u"from-internal"}, &kBadNumber},
        {{u"101", u"2002", u"from-internal\rAction: Logoff"}, &kBadContext},
        {{u"101", u"2002", std::u16string(1100, u'c')}, &kBadContext},
    };
    for (const int32_t method : {kOriginate, kCall}) {
      for (const auto& b : bad) {
        Variant ret;
        const size_t before = RecordCount(*conn);
        EXPECT_EQ(0, Call(r, method, b.args, &ret)) << "method " << method;
        if (OneRecord(*conn, before, kRecordFails, &text)) {
          EXPECT_EQ(Expected(*b.text, locale.russian), text) << "method " << method;
        }
        if (hk::TypeOf(ret) == hk::kVtPwstr) hk::MemoryRelease(&mm_, ret.str.ptr);
      }
    }
    ExpectHostRules(*conn);
    Destroy(r);
  }
  EXPECT_EQ(0, plain.LoggedIn());
}

// The certificate checks, through the TLS front: one locale of each language is enough, the
// texts come from the same place as above.
TEST_F(ShippedLocale, CertificateRefusalsFollowTheHostsLocale) {
  TlsFront front;
  std::string error;
  ASSERT_TRUE(front.Start(error)) << error;
  Exchange exchange;
  const uint16_t port =
      front.Route(exchange.Port(), TlsFront::Cert::kSelfSigned, TlsFront::Mode::kPass);
  ASSERT_NE(0, port);
  const std::string other_pin = front.Sha256(TlsFront::Cert::kTrusted);
  for (const Locale& locale : {Locale{u"ru_RU", true}, Locale{u"en_US", false}}) {
    SCOPED_TRACE("locale " + Name(locale));
    hk::Connection* conn = nullptr;
    Record* r = Attach(locale, &conn);
    ASSERT_NE(nullptr, r);
    std::string text;
    EXPECT_FALSE(Init(r, "tls://127.0.0.1", port));  // self-signed, not pinned
    if (OneRecord(*conn, 0, kRecordShown, &text)) {
      EXPECT_EQ(Expected(kUntrusted, locale.russian), text);
    }
    EXPECT_FALSE(Init(r, "tls://127.0.0.1?sha256=" + other_pin, port));
    if (OneRecord(*conn, 1, kRecordShown, &text)) {
      EXPECT_EQ(Expected(kPinMismatch, locale.russian), text);
    }
    ExpectHostRules(*conn);
    Destroy(r);
  }
  EXPECT_EQ(0, exchange.LoggedIn()) << "no login goes past a refused certificate";
}

// An exchange that stops reading: Originate queues until the output bound, then refuses.
TEST_F(ShippedLocale, TheOutputBoundFollowsTheHostsLocale) {
  constexpr int kMostCalls = 2'000'000;  // should the system buffer without end
  for (const Locale& locale : {Locale{u"RU", true}, Locale{u"en", false}}) {
    SCOPED_TRACE("locale " + Name(locale));
    Exchange exchange;
    hk::Connection* conn = nullptr;
    Record* r = Attach(locale, &conn);
    ASSERT_NE(nullptr, r);
    ASSERT_TRUE(Init(r, "127.0.0.1", exchange.Port()));
    exchange.Behave({.read = false});
    int sent = 0;
    Variant ret;
    while (sent < kMostCalls && Call(r, kOriginate, {u"101", u"2002", u"from-internal"}, &ret)) {
      ++sent;
    }
    ASSERT_LT(sent, kMostCalls) << "the output bound was never met";
    std::string text;
    if (OneRecord(*conn, 0, kRecordFails, &text)) {
      EXPECT_EQ(Expected(kOutputFull, locale.russian), text);
    }
    ExpectHostRules(*conn);
    Destroy(r);
  }
}

// What configurations compare with stays as it is in every locale: "Not Connected", the false
// of a port that is not a number (no record at all), the event "Asterisk" / "New" / caller.
TEST_F(ShippedLocale, KeptTextsAreTheSameInEveryLocale) {
  fake::ExchangeSetup setup;
  setup.protocol.dial_style = fake::DialStyle::kNew;
  Exchange exchange(setup);
  for (const Locale& locale : kLocales) {
    SCOPED_TRACE("locale " + Name(locale));
    hk::Connection* conn = nullptr;
    Record* r = Attach(locale, &conn);
    ASSERT_NE(nullptr, r);
    std::string text;
    Variant ret;
    for (const int32_t method : {kOriginate, kCall}) {
      const size_t before = RecordCount(*conn);
      EXPECT_EQ(0, Call(r, method, {u"101", u"2002", u"from-internal"}, &ret));
      if (OneRecord(*conn, before, kRecordFails, &text)) {
        EXPECT_EQ("Not Connected", text);
      }
      if (hk::TypeOf(ret) == hk::kVtPwstr) hk::MemoryRelease(&mm_, ret.str.ptr);
    }

    const size_t before = RecordCount(*conn);
    EXPECT_FALSE(Init(r, "127.0.0.1", exchange.Port(), u"50x38"));
    EXPECT_EQ(before, RecordCount(*conn)) << "a port that is not a number is only false";

    ASSERT_TRUE(Init(r, "127.0.0.1", exchange.Port()));
    exchange.Ring("84951234567", "102");
    ASSERT_TRUE(PumpUntil(
        [&] { return !hk::ConnectionCallsOf(conn, hk::CallKind::kExternalEvent).empty(); }, 5));
    const auto events = hk::ConnectionCallsOf(conn, hk::CallKind::kExternalEvent);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("Asterisk", hk::ToUtf8(events[0].source));
    EXPECT_EQ("New", hk::ToUtf8(events[0].text));
    EXPECT_EQ("84951234567", hk::ToUtf8(events[0].data));
    ExpectHostRules(*conn);
    Destroy(r);
  }
}

// The host may tell the locale again: the latest one counts, for a session already running too.
TEST_F(ShippedLocale, TheLatestLocaleCounts) {
  Exchange plain;
  hk::Connection* conn = nullptr;
  Record* r = Attach(Locale{u"ru_RU", true}, &conn);
  ASSERT_NE(nullptr, r);
  std::string text;
  const struct {
    const char16_t* locale;
    bool russian;
  } steps[] = {{u"en_US", false}, {u"ru", true}, {u"", false}, {u"RU_RU", true}};
  size_t records = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(hk::ToUtf8(step.locale));
    hk::SetLocale(r, step.locale);
    EXPECT_FALSE(Init(r, "tls://127.0.0.1", plain.Port()));
    if (OneRecord(*conn, records++, kRecordShown, &text)) {
      EXPECT_EQ(Expected(kHandshake, step.russian), text);
    }
  }
  ExpectHostRules(*conn);
}

}  // namespace
}  // namespace dorvex::abi_test
