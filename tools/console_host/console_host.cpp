// console_host: loads the add-in exactly as the 1C host does and prints what it sees.
//
//   console_host [--dll PATH] HOST PORT LOGIN SECRET EXTENSION
//                [--originate PEER NUMBER CONTEXT] [--seconds N] [--dispatch-share]
//                [--track [--json]] [--call PEER NUMBER CONTEXT] [--lang ru|en]
//   console_host [--dll PATH] --list
//
// HOST is given to the component as the 1C script gives it: a name or address, or
// tls://NAME[?sha256=FINGERPRINT] for the manager interface over TLS.
// It lists the classes and their methods, creates "TMyClass", gives it the host's memory
// manager and connection, calls "ExternalEvent" (the login) and optionally "Оригинация", then
// waits N seconds, or until Ctrl+C when N is 0 or not given, printing every external event and
// error record as it comes. On Windows the wait runs the message loop, which dispatches the
// component's socket notices and timer; on Linux the component's own thread raises the events, and
// they are printed from that thread as they come (whole lines, never mixed with the host thread's).
// The output lines are the same on both. On Windows it prints the loaded DLL's version from its
// version resource right after loading
// ("DorvexDll 1.1.0.0 (PATH)"); a DLL without one (and the Linux .so) gets no such line.
// With --track it turns the call journal on after the login ("TrackCalls") and takes the records
// ("TakeCallRecords") each time the component says that some wait (the "Call" event), and once
// more at the end; it prints each as one readable line ("journal: ..."), and with --json its
// JSON too ("journal json: {...}"). The records are taken on the host's thread, between the
// waits, as the 1C host handles an external event: never from inside the component's call.
// --call asks for a call through "Call" (after the Originate, if both are given) and prints the
// request id it returns, which the journal's records of that call carry.
// It speaks the system's language, Russian or English (--lang picks one), and tells the component
// that locale through SetLocale, as the 1C host does, so the component's own texts come in it
// too. What the component hands over (event texts, the records' values) is printed as it comes.
// The secret is never printed. Exit code 0 on success; 1 when the add-in does not load, TMyClass
// is not created, or the login is refused or fails.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>
// GetFileVersionInfoW and VerQueryValueW (version.dll)
#include <winver.h>
#endif

#include "tools/console_host/journal_lines.h"
#include "tools/hostkit/hostkit.h"

namespace {

namespace hk = dorvex::hostkit;

volatile bool g_stop = false;
// Ends the current wait early: set on a stop and when the journal has records waiting.
volatile bool g_interrupt = false;
std::atomic<int> g_records_announced{0};

#if defined(_WIN32)
BOOL WINAPI OnConsoleControl(DWORD) {
  g_stop = true;
  g_interrupt = true;
  return TRUE;
}
#else
void OnSignal(int) {  // on whichever thread: the wait looks every 10 ms
  g_stop = true;
  g_interrupt = true;
}
#endif

bool g_russian = false;  // set once, before anything is printed

// The line in the language the host speaks.
std::string Say(const char* english, const char* russian) { return g_russian ? russian : english; }

// Russian when the system's language is: on Windows the user's interface language, elsewhere the
// locale of messages (LC_ALL, LC_MESSAGES, LANG, the first that is set), "ru" or "ru_RU.UTF-8".
bool SystemSpeaksRussian() {
#if defined(_WIN32)
  return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_RUSSIAN;
#else
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    const std::string locale = value;
    return locale.size() >= 2 && (locale[0] | 0x20) == 'r' && (locale[1] | 0x20) == 'u' &&
           (locale.size() == 2 || std::string("_.@-").find(locale[2]) != std::string::npos);
  }
  return false;
#endif
}

void Print(const std::string& line) { hk::PrintLine(line); }
std::string U8(const char16_t* s) { return hk::ToUtf8(hk::Text(s)); }

#if defined(_WIN32)
// The version resource of the loaded module, as Windows' file properties show it:
// "<ProductName> <FileVersion> (<path>)", the file version from the fixed part (four numbers).
// Nothing when the file has no version resource.
void PrintVersion(const hk::Module& m, const std::string& shown_path) {
  std::wstring file(32768, L'\0');
  DWORD n = GetModuleFileNameW(static_cast<HMODULE>(m.handle), file.data(),
                               static_cast<DWORD>(file.size()));
  if (n == 0 || n >= file.size()) return;
  file.resize(n);
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return;
  std::vector<unsigned char> info(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, info.data())) return;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) ||
      fixed == nullptr || len < sizeof *fixed || fixed->dwSignature != VS_FFI_SIGNATURE) {
    return;
  }
  std::string name = "version";
  struct Translation {
    WORD language, codepage;
  }* tr = nullptr;
  if (VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&tr),
                     &len) &&
      tr != nullptr && len >= sizeof *tr) {
    wchar_t key[64];
    std::swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\ProductName", tr->language, tr->codepage);
    wchar_t* text = nullptr;
    if (VerQueryValueW(info.data(), key, reinterpret_cast<void**>(&text), &len) &&
        text != nullptr && len > 1) {
      name = hk::ToUtf8(std::u16string(text, text + wcsnlen(text, len)));
    }
  }
  Print(name + " " + std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
        std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
        std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
        std::to_string(LOWORD(fixed->dwFileVersionLS)) + " (" + shown_path + ")");
}
#endif

std::string Count(int32_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Russian counts: 1 метод, 2 метода, 5 методов (11 to 14 take the last form).
std::string Count(int32_t n, const char* one, const char* few, const char* many) {
  const int32_t tens = n % 100, units = n % 10;
  const char* word = tens >= 11 && tens <= 14   ? many
                     : units == 1               ? one
                     : units >= 2 && units <= 4 ? few
                                                : many;
  return std::to_string(n) + " " + word;
}

int Usage() {
  std::fputs(Say("usage: console_host [--dll PATH] HOST PORT LOGIN SECRET EXTENSION\n"
                 "                    [--originate PEER NUMBER CONTEXT] [--seconds N] "
                 "[--dispatch-share]\n"
                 "                    [--track [--json]] [--call PEER NUMBER CONTEXT] "
                 "[--lang ru|en]\n"
                 "       console_host [--dll PATH] --list\n"
                 "HOST: a name or address, or tls://NAME[?sha256=FINGERPRINT]\n",
                 "использование: console_host [--dll ПУТЬ] ХОСТ ПОРТ ЛОГИН ПАРОЛЬ ВНУТРЕННИЙ\n"
                 "                    [--originate АБОНЕНТ НОМЕР КОНТЕКСТ] [--seconds N] "
                 "[--dispatch-share]\n"
                 "                    [--track [--json]] [--call АБОНЕНТ НОМЕР КОНТЕКСТ] "
                 "[--lang ru|en]\n"
                 "               console_host [--dll ПУТЬ] --list\n"
                 "ХОСТ: имя или адрес, или tls://ИМЯ[?sha256=ОТПЕЧАТОК]\n")
                 .c_str(),
             stderr);
  return 2;
}

// Prints each call the component makes on the host's connection, as it makes it.
void OnConnectionCall(void*, const hk::ConnectionCall& c) {
  switch (c.kind) {
    case hk::CallKind::kExternalEvent:
      Print(Say("event: ", "событие: ") + hk::ToUtf8(c.source) + " / " + hk::ToUtf8(c.text) +
            " / " + hk::ToUtf8(c.data));
      if (hk::ToUtf8(c.source) == "Asterisk" && hk::ToUtf8(c.text) == "Call") {
        ++g_records_announced;
        g_interrupt = true;
      }
      break;
    case hk::CallKind::kAddError:
      Print(Say("error: ", "ошибка: ") + std::to_string(c.code) + " " + hk::ToUtf8(c.source) +
            ": " + hk::ToUtf8(c.text));
      break;
    case hk::CallKind::kUnexpected:
      Print(Say("unexpected call of ", "неожиданный вызов ") + hk::ToUtf8(c.source));
      break;
    default:
      break;  // CleanEventBuffer / SetEventBufferDepth: part of every event, not news
  }
}

// What the host shows in its add-in browser: every class with its methods.
void ListClasses(const hk::Module& m, hk::MemoryManager* mm) {
  std::u16string names = hk::Text(m.GetClassNames());
  Print(Say("classes: ", "классы: ") + hk::ToUtf8(names));
  size_t start = 0;
  while (start <= names.size()) {
    size_t bar = names.find(u'|', start);
    std::u16string name =
        names.substr(start, bar == std::u16string::npos ? std::u16string::npos : bar - start);
    start = bar == std::u16string::npos ? names.size() + 1 : bar + 1;
    if (name.empty()) continue;
    hk::Record* r = nullptr;
    if (m.GetClassObject(name.c_str(), &r) != 1 || r == nullptr) {
      Print(Say("  class ", "  класс ") + hk::ToUtf8(name) + Say(": not created", ": не создан"));
      continue;
    }
    hk::SetMemManager(r, mm);
    char16_t* ext = nullptr;
    hk::RegisterExtensionAs(r, &ext);
    int32_t n = hk::GetNMethods(r);
    const int32_t np = hk::GetNProps(r);
    Print(Say("  class ", "  класс ") + hk::ToUtf8(name) + Say(", extension ", ", расширение ") +
          hk::ToUtf8(hk::TakeName(mm, ext)) + ", " +
          (g_russian ? Count(n, "метод", "метода", "методов") : Count(n, "method", "methods")) +
          ", " +
          (g_russian ? Count(np, "свойство", "свойства", "свойств")
                     : Count(np, "property", "properties")));
    for (int32_t i = 0; i < n; ++i) {
      std::string en = hk::ToUtf8(hk::TakeName(mm, hk::GetMethodName(r, i, 0)));
      std::string loc = hk::ToUtf8(hk::TakeName(mm, hk::GetMethodName(r, i, 1)));
      const int32_t params = hk::GetNParams(r, i);
      Print(Say("    method ", "    метод ") + std::to_string(i) + ": " + en + " / " + loc + ", " +
            (g_russian ? Count(params, "параметр", "параметра", "параметров")
                       : Count(params, "parameter", "parameters")) +
            ", " +
            (hk::HasRetVal(r, i) ? Say("function", "функция") : Say("procedure", "процедура")));
    }
    for (int32_t i = 0; i < np; ++i) {
      std::string en = hk::ToUtf8(hk::TakeName(mm, hk::GetPropName(r, i, 0)));
      std::string loc = hk::ToUtf8(hk::TakeName(mm, hk::GetPropName(r, i, 1)));
      Print(Say("    property ", "    свойство ") + std::to_string(i) + ": " + en + " / " + loc +
            (hk::IsPropReadable(r, i) ? Say(", readable", ", чтение") : "") +
            (hk::IsPropWritable(r, i) ? Say(", writable", ", запись") : ""));
    }
    m.DestroyObject(&r);
  }
}

// Calls a function method by name with text parameters; prints and returns its value.
// False (with `ok` false) when the method is missing or the call itself failed.
bool CallTextFunction(hk::Record* r, hk::MemoryManager* mm, const char16_t* name,
                      const std::vector<std::u16string>& args, bool* ok) {
  *ok = false;
  int32_t num = hk::FindMethod(r, name);
  if (num < 0) {
    Print(Say("method ", "метод ") + U8(name) + Say(": not found", ": не найден"));
    return false;
  }
  std::vector<hk::Variant> params(args.size());
  for (size_t i = 0; i < args.size(); ++i) hk::VariantSetText(&params[i], args[i].c_str());
  hk::Variant ret;
  hk::VariantEmpty(&ret);
  uint8_t called = hk::CallAsFunc(r, num, &ret, params.data(), static_cast<int32_t>(args.size()));
  bool value = hk::TypeOf(ret) == hk::kVtBool && ret.bVal != 0;
  if (hk::TypeOf(ret) == hk::kVtPwstr) hk::MemoryRelease(mm, ret.str.ptr);
  if (called != 1) {
    Print(Say("method ", "метод ") + U8(name) + Say(": the call failed", ": вызов не удался"));
    return false;
  }
  *ok = true;
  return value;
}

// Turns the journal on: "TrackCalls" with True. False when the component does not have it or
// did not say true.
bool StartTracking(hk::Record* r) {
  const int32_t num = hk::FindMethod(r, u"TrackCalls");
  if (num < 0) {
    Print(Say("method TrackCalls: not found", "метод TrackCalls: не найден"));
    return false;
  }
  hk::Variant on, ret;
  hk::VariantSetBool(&on, true);
  hk::VariantEmpty(&ret);
  const uint8_t called = hk::CallAsFunc(r, num, &ret, &on, 1);
  const bool value = hk::TypeOf(ret) == hk::kVtBool && ret.bVal != 0;
  if (called != 1 || !value) {
    Print(Say("method TrackCalls: ", "метод TrackCalls: ") +
          (called != 1 ? Say("the call failed", "вызов не удался")
                       : Say("answered false", "ответил Ложь")));
    return false;
  }
  Print(Say("call journal on", "журнал звонков включён"));
  return true;
}

// Takes the waiting records ("TakeCallRecords") and prints each.
void PrintCallRecords(hk::Record* r, hk::MemoryManager* mm, bool json) {
  const int32_t num = hk::FindMethod(r, u"TakeCallRecords");
  if (num < 0) {
    Print(Say("method TakeCallRecords: not found", "метод TakeCallRecords: не найден"));
    return;
  }
  hk::Variant ret;
  hk::VariantEmpty(&ret);
  const uint8_t called = hk::CallAsFunc(r, num, &ret, nullptr, 0);
  std::string text;
  const bool is_text = hk::TypeOf(ret) == hk::kVtPwstr;
  if (is_text) {
    text = hk::ToUtf8(hk::VariantText(ret));
    hk::MemoryRelease(mm, ret.str.ptr);
  }
  if (called != 1 || !is_text) {
    Print(Say("method TakeCallRecords: ", "метод TakeCallRecords: ") +
          (called != 1 ? Say("the call failed", "вызов не удался")
                       : Say("gave no text", "вернул не строку")));
    return;
  }
  std::vector<dorvex::journal::JsonRecord> records;
  std::string error;
  if (!dorvex::journal::ReadJsonRecords(text, &records, &error)) {
    Print(Say("journal: unreadable records (", "журнал: записи не читаются (") + error +
          "): " + text);
    return;
  }
  for (const auto& record : records) {
    Print(Say("journal: ", "журнал: ") + dorvex::console::DescribeJournalRecord(record, g_russian));
    if (json) Print(Say("journal json: ", "журнал json: ") + record.json);
  }
}

// "Call" with its three parameters: prints the request id it returns, or that it gave none.
void PlaceCall(hk::Record* r, hk::MemoryManager* mm, const std::vector<std::string>& call) {
  Print(Say("call from ", "звонок методом Позвонить с ") + call[0] + Say(" to ", " на ") + call[1] +
        Say(" in ", " в контексте ") + call[2]);
  const int32_t num = hk::FindMethod(r, u"Call");
  if (num < 0) {
    Print(Say("method Call: not found", "метод Call: не найден"));
    return;
  }
  std::vector<std::u16string> texts;
  for (const auto& p : call) texts.push_back(hk::FromUtf8(p));
  hk::Variant params[3], ret;
  for (size_t i = 0; i < 3; ++i) hk::VariantSetText(&params[i], texts[i].c_str());
  hk::VariantEmpty(&ret);
  const uint8_t called = hk::CallAsFunc(r, num, &ret, params, 3);
  std::string id;
  if (hk::TypeOf(ret) == hk::kVtPwstr) {
    id = hk::ToUtf8(hk::VariantText(ret));
    hk::MemoryRelease(mm, ret.str.ptr);
  }
  if (called != 1) {
    Print(Say("method Call: the call failed", "метод Call: вызов не удался"));
  } else {
    Print(id.empty() ? Say("call not sent (no request id)",
                           "звонок не отправлен (нет идентификатора запроса)")
                     : Say("call sent, request ", "звонок отправлен, запрос ") + id);
  }
}

// The arguments as UTF-8 (on Windows the narrow argv is in the ANSI code page).
std::vector<std::string> Arguments(int argc, char** argv) {
  std::vector<std::string> out;
#if defined(_WIN32)
  (void)argc;
  (void)argv;
  int n = 0;
  LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 1; w != nullptr && i < n; ++i) {
    std::u16string s(w[i], w[i] + wcslen(w[i]));
    out.push_back(hk::ToUtf8(s));
  }
  if (w != nullptr) LocalFree(w);
#else
  for (int i = 1; i < argc; ++i) out.push_back(argv[i]);
#endif
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = Arguments(argc, argv);
  g_russian = SystemSpeaksRussian();
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--lang") g_russian = args[i + 1] == "ru";
  }
  std::string dll;
  bool list_only = false, dispatch_share = false, track = false, json = false;
  double seconds = 0;
  std::vector<std::string> positional, originate, call;
  const size_t argn = args.size();
  for (size_t i = 0; i < argn; ++i) {
    const std::string& a = args[i];
    if (a == "--dll" && i + 1 < argn) {
      dll = args[++i];
    } else if (a == "--list") {
      list_only = true;
    } else if (a == "--dispatch-share") {
      dispatch_share = true;
    } else if (a == "--track") {
      track = true;
    } else if (a == "--json") {
      json = true;
    } else if (a == "--lang" && i + 1 < argn && (args[i + 1] == "ru" || args[i + 1] == "en")) {
      ++i;  // read before anything is printed
    } else if (a == "--seconds" && i + 1 < argn) {
      seconds = std::atof(args[++i].c_str());
    } else if (a == "--call" && i + 3 < argn) {
      call = {args[i + 1], args[i + 2], args[i + 3]};
      i += 3;
    } else if (a == "--originate" && i + 3 < argn) {
      originate = {args[i + 1], args[i + 2], args[i + 3]};
      i += 3;
    } else if (a.rfind("--", 0) == 0) {
      return Usage();
    } else {
      positional.push_back(a);
    }
  }
  if (!(list_only ? positional.empty() : positional.size() == 5) || seconds < 0 ||
      (json && !track)) {
    return Usage();
  }
  if (dll.empty()) {
#if defined(_WIN32)
    dll = hk::ProgramDirectory() + (sizeof(void*) == 8 ? "DorvexDll64.dll" : "DorvexDll.dll");
#else
    dll = hk::ProgramDirectory() + "DorvexDll.so";
#endif
  }
#if defined(_WIN32)
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
#else
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
#endif

  hk::Module m;
  if (!hk::ModuleLoad(&m, hk::HostPath(dll).c_str())) {
    Print(Say("load failed: ", "не загружается: ") + m.error);
    return 1;
  }
  Print(Say("loaded ", "загружена ") + dll);
#if defined(_WIN32)
  PrintVersion(m, dll);
#endif
  hk::MemoryManager mm;
  hk::MemoryManagerInit(&mm);
  hk::Connection conn;
  hk::ConnectionInit(&conn);
  conn.observer = &OnConnectionCall;

  ListClasses(m, &mm);
  int status = 0;
  if (!list_only) {
    hk::Record* r = nullptr;
    if (m.GetClassObject(u"TMyClass", &r) != 1 || r == nullptr) {
      Print(Say("class TMyClass: not created", "класс TMyClass: не создан"));
      status = 1;
    } else if (hk::SetMemManager(r, &mm) != 1 || hk::Init(r, &conn) != 1) {
      Print(Say("the component refused the host's memory manager or connection",
                "компонента не приняла менеджер памяти или соединение хоста"));
      status = 1;
    }
    if (status == 0) {
      // As the 1C host does: the component's own texts then come in the host's language.
      hk::SetLocale(r, g_russian ? u"ru_RU" : u"en_US");
      const std::string& host = positional[0];
      Print(g_russian ? "вход на " + host + ", порт " + positional[1] + ", пользователь " +
                            positional[2] + " (пароль не показан), внутренний " + positional[4]
                      : "login to " + host + ", port " + positional[1] + ", as " + positional[2] +
                            " (secret not shown), extension " + positional[4]);
      bool ok = false;
      std::vector<std::u16string> args;
      for (const auto& p : positional) args.push_back(hk::FromUtf8(p));
      bool accepted = CallTextFunction(r, &mm, u"ExternalEvent", args, &ok);
      if (!ok) {
        status = 1;
      } else {
        Print(accepted ? Say("login accepted", "вход выполнен")
                       : Say("login refused", "вход отклонён"));
        if (!accepted) status = 1;
      }
      if (status == 0 && track && !StartTracking(r)) status = 1;
      if (ok && !originate.empty()) {  // also after a refusal: shows the error record
        std::vector<std::u16string> oargs;
        for (const auto& p : originate) oargs.push_back(hk::FromUtf8(p));
        Print(Say("originate from ", "звонок с ") + originate[0] + Say(" to ", " на ") +
              originate[1] + Say(" in ", " в контексте ") + originate[2]);
        bool value = CallTextFunction(r, &mm, u"Оригинация", oargs, &ok);
        if (ok) {
          Print(value ? Say("originate sent", "звонок отправлен")
                      : Say("originate answered false", "Оригинация ответила Ложь"));
        }
      }
      if (ok && !call.empty()) PlaceCall(r, &mm, call);
      if (status == 0) {
        // Windows: the host's message loop runs the component's timers. Linux: the component's
        // own thread raises the events; the host only waits.
#if defined(_WIN32)
        const std::string waiting = Say("pumping messages", "обработка сообщений");
#else
        const std::string waiting = Say("waiting for events", "ожидание событий");
#endif
        char line[120];
        std::snprintf(line, sizeof line, Say("%s for %.1f s", "%s: %.1f с").c_str(),
                      waiting.c_str(), seconds);
        Print(seconds > 0 ? std::string(line) : waiting + Say(" until Ctrl+C", " до Ctrl+C"));
        hk::PumpStats stats{};
        // The share of time spent in the component's messages is measured while idle: after the
        // login and the originate, in this loop only.
        if (!track) {
          hk::PumpMessages(static_cast<uint32_t>(seconds * 1000.0), &stats, &g_stop);
        } else {
          // Waits in pieces: each "Call" event ends one, and the records are taken after it.
          using Clock = std::chrono::steady_clock;
          const auto end = Clock::now() + std::chrono::duration<double>(seconds);
          for (;;) {
            g_interrupt = g_stop;
            if (g_stop) break;
            if (g_records_announced.exchange(0) > 0) {
              PrintCallRecords(r, &mm, json);
              continue;
            }
            uint32_t wait = 0;  // until stopped
            if (seconds > 0) {
              const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
              if (left.count() <= 0) break;
              wait = static_cast<uint32_t>(left.count());
            }
            hk::PumpMessages(wait, &stats, &g_interrupt);
          }
        }
        if (dispatch_share) {
          char share_line[160];
          double share =
              stats.wall_seconds > 0 ? 100.0 * stats.dispatch_seconds / stats.wall_seconds : 0;
          std::snprintf(share_line, sizeof share_line,
                        Say("dispatch share: %.2f%% of %.1f s (%u timer messages)",
                            "доля обработки сообщений: %.2f%% из %.1f с (сообщений таймера: %u)")
                            .c_str(),
                        share, stats.wall_seconds, stats.timer_messages);
          Print(share_line);
        }
      }
    }
    if (r != nullptr && status == 0 && track) PrintCallRecords(r, &mm, json);
    if (r != nullptr) {
      m.DestroyObject(&r);
      Print(Say("destroyed", "уничтожена"));
    }
  }
  hk::ModuleFree(&m);
  hk::MemoryManagerFreeAll(&mm);
  hk::ConnectionDestroy(&conn);
  return status;
}
