#include "telephony/Unit1.h"

#include <stdexcept>
#include <vector>

#include "platform/text.h"
#include "telephony/MatchesPattern.h"

namespace {

// The action terminator: together with WriteLn's own CR LF it puts 0D 0A 2E 0D 0A 0D 0A on the
// wire.
const std::u16string kActionEnd = u"\r\n.\r\n";

constexpr int kLoginReadAttempts = 100;
constexpr int kWatcherIterations = 1001;

std::u16string Param(V8Variant* Params, int32_t ParamCount, int32_t index) {
  // The host's array always holds the registered count; a shorter one is never read past its end.
  if (!Params || index >= ParamCount) return std::u16string();
  return V8GetWString(&Params[index]);
}

// A decimal integer with an optional sign, as the port is given in text; anything else fails.
int32_t PortFromText(const std::u16string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  if (i == text.size())
    throw std::invalid_argument("'" + dorvex::ToUtf8(text) + "' is not a valid integer value");
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9' || value > INT64_C(0x80000000)) {
      throw std::invalid_argument("'" + dorvex::ToUtf8(text) + "' is not a valid integer value");
    }
    value = value * 10 + (text[i] - u'0');
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) {
    throw std::invalid_argument("'" + dorvex::ToUtf8(text) + "' is not a valid integer value");
  }
  return static_cast<int32_t>(value);
}

bool InitRoutine(TV8UserObject* Self, V8Variant* RetValue, V8Variant* Params, int32_t ParamCount,
                 TV8AddInDefBase*& V8) {
  return static_cast<My1C82ext*>(Self)->Init(RetValue, Params, ParamCount, V8);
}

bool OriginateRoutine(TV8UserObject* Self, V8Variant* RetValue, V8Variant* Params,
                      int32_t ParamCount, TV8AddInDefBase*& V8) {
  return static_cast<My1C82ext*>(Self)->Originate(RetValue, Params, ParamCount, V8);
}

void CheckOriginateLine(const std::u16string& line, const char* what) {
  if (!dorvex::IsSafeHeaderLine(line)) {
    throw std::invalid_argument(
        std::string("Originate: the ") + what +
        " must not contain CR or LF or be longer than the exchange accepts");
  }
}

}  // namespace

namespace dorvex {

bool IsSafeHeaderLine(std::u16string_view line) {
  return line.size() <= kMaxHeaderLine && line.find_first_of(u"\r\n") == std::u16string_view::npos;
}

}  // namespace dorvex

My1C82ext::~My1C82ext() { Release(); }

void My1C82ext::Release() {
  // Timers first: no tick may run on a connection that is going away.
  Timer.reset();
  Timer1.reset();
  idTCPClient1.reset();
  watcher_.Reset();
}

bool My1C82ext::Init(V8Variant* RetValue, V8Variant* Params, int32_t ParamCount,
                     TV8AddInDefBase*&) {
  Release();
  const std::u16string host = Param(Params, ParamCount, 0);
  const std::u16string port = Param(Params, ParamCount, 1);
  const std::u16string login = Param(Params, ParamCount, 2);
  const std::u16string pass = Param(Params, ParamCount, 3);
  const std::u16string number = Param(Params, ParamCount, 4);
  const bool accepted = CreateConn(host, port, login, pass, number);
  if (accepted) StartTimers();
  V8SetBool(RetValue, accepted);
  return true;
}

bool My1C82ext::CreateConn(const std::u16string& Host, const std::u16string& Port,
                           const std::u16string& Login, const std::u16string& Pass,
                           const std::u16string& MyNumber) {
  MyGlobNumber = MyNumber;
  MyGlobLogin = Login;
  MyGlobPass = Pass;
  // A line break in a header value would let the caller add headers or whole actions.
  if (!dorvex::IsSafeHeaderLine(u"Username: " + Login) ||
      !dorvex::IsSafeHeaderLine(u"Secret: " + Pass)) {
    return false;
  }
  try {
    idTCPClient1 = std::make_unique<TManagerConnection>();
    idTCPClient1->SetHost(Host);
    idTCPClient1->SetPort(PortFromText(Port));
    idTCPClient1->SetConnectTimeout(100);
    idTCPClient1->SetReadTimeout(10);
    idTCPClient1->Connect();
    if (idTCPClient1->Connected()) SendLogin(Login, Pass);
    for (int attempt = 0; attempt < kLoginReadAttempts; ++attempt) {
      try {
        if (MatchesPattern(idTCPClient1->ReadLn(), u"Authentication accepted")) return true;
      } catch (...) {
        // A time-out or a closed connection spends the attempt.
      }
    }
    return false;
  } catch (...) {
    return false;
  }
}

void My1C82ext::SendLogin(const std::u16string& Login, const std::u16string& Pass) {
  idTCPClient1->WriteLn(u"Action: login");
  idTCPClient1->WriteLn(u"Username: " + Login);
  idTCPClient1->WriteLn(u"Secret: " + Pass);
  idTCPClient1->WriteLn(kActionEnd);
}

void My1C82ext::StartTimers() {
  Timer = dorvex::platform::Timer::Create();
  Timer->SetOnTimer([this] { MyTimer(); });
  Timer->SetInterval(10);
  Timer->SetEnabled(true);
  Timer1 = dorvex::platform::Timer::Create();
  Timer1->SetOnTimer([this] { MyTimer1(); });
  Timer1->SetInterval(10000);
  Timer1->SetEnabled(true);
}

void My1C82ext::MyTimer1() {
  try {
    if (!idTCPClient1) return;
    if (!idTCPClient1->Connected()) {
      watcher_.Reset();  // a block begun on the old connection never completes
      idTCPClient1->Connect();
    }
    if (idTCPClient1->Connected()) SendLogin(MyGlobLogin, MyGlobPass);
  } catch (...) {
    // The next tick, 10 s later, tries again.
  }
}

bool My1C82ext::Originate(V8Variant* RetValue, V8Variant* Params, int32_t ParamCount,
                          TV8AddInDefBase*&) {
  const std::u16string peer = Param(Params, ParamCount, 0);
  const std::u16string number = Param(Params, ParamCount, 1);
  const std::u16string context = Param(Params, ParamCount, 2);
  // A peer that names its channel technology ("PJSIP/101") is the whole channel; its caller ID
  // is the endpoint after the last "/". A bare peer is a SIP peer, as always.
  const size_t slash = peer.rfind(u'/');
  const std::u16string channel =
      slash == std::u16string::npos ? u"Channel: SIP/" + peer : u"Channel: " + peer;
  const std::u16string callerid =
      u"Callerid: " + (slash == std::u16string::npos ? peer : peer.substr(slash + 1));
  const std::u16string contextLine = u"Context: " + context;
  const std::u16string extenLine = u"Exten: " + number;
  // Checked before anything is written, so a refused call leaves nothing half-sent.
  CheckOriginateLine(channel, "peer (parameter 1)");
  CheckOriginateLine(callerid, "peer (parameter 1)");
  CheckOriginateLine(extenLine, "number (parameter 2)");
  CheckOriginateLine(contextLine, "context (parameter 3)");
  if (!idTCPClient1) throw std::runtime_error("Not Connected");
  idTCPClient1->WriteLn(u"Action: Originate");
  idTCPClient1->WriteLn(channel);
  idTCPClient1->WriteLn(contextLine);
  idTCPClient1->WriteLn(extenLine);
  idTCPClient1->WriteLn(u"Priority: 1");
  idTCPClient1->WriteLn(callerid);
  idTCPClient1->WriteLn(kActionEnd);
  V8SetBool(RetValue, true);
  return true;
}

void My1C82ext::MyTimer() {
  try {
    if (!idTCPClient1) return;
    std::vector<dorvex::DialCall> calls;
    // Only lines that have already arrived: the host's thread never waits for the network here.
    for (int iteration = 0; iteration < kWatcherIterations;) {
      const auto readiness = idTCPClient1->Poll();
      if (readiness == TManagerConnection::Readiness::kGone) {
        watcher_.Reset();  // the rest of an unfinished block will never come
        return;
      }
      if (readiness == TManagerConnection::Readiness::kWaiting) return;
      calls.clear();
      if (watcher_.Feed(idTCPClient1->ReadLn(), calls)) ++iteration;
      for (const dorvex::DialCall& call : calls) {
        if (MatchesPattern(call.peer, MyGlobNumber)) Data(call.caller);
      }
    }
  } catch (...) {
    // Every failure ends the tick quietly; the next tick goes on with the lines that follow.
  }
}

bool My1C82ext::Data(const std::u16string& Number) {
  if (!V8) return false;
  V8CleanEventBuffer(V8);
  V8SetEventBufferDepth(V8, 2);
  return V8ExternalEvent(V8, u"Asterisk", u"New", Number.c_str());
}

void Unit1Startup() {
  TClassReg* reg = ClassRegList->RegisterClass(&V8Create<My1C82ext>, u"ExecExtention", u"TMyClass");
  reg->AddFunc(u"ExternalEvent", u"Инициализировать", &InitRoutine, 5);
  reg->AddFunc(u"Originate", u"Оригинация", &OriginateRoutine, 3);
}

void Unit1Shutdown() {}
