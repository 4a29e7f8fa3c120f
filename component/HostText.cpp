/*
 * Turns an error code into the wording the host shows, in English or Russian. A locale name is
 * first reduced to one of the two languages, and that language then picks a column of a constant
 * table searched by code. Nothing here keeps state between calls, so the two steps depend on each
 * other only through the language value passed along.
 */
#include "component/HostText.h"

namespace dorvex {
namespace {

struct Texts {
  // The search key. Codes may share a wording, as kTlsHandshake and kTlsBroken do, so a text can't
  // be mapped back to one code.
  Error error;
  // Must not be null: it is also the fallback when the Russian text is absent.
  const char16_t* english;
  const char16_t* russian;  // null: kept as it is in every language
};

// Every text the host can see in an error record. The guides' tables of texts are checked
// against this one (tests/docs).
constexpr Texts kTexts[] = {
    {Error::kNotConnected, u"Not Connected", nullptr},
    {Error::kOutputFull,
     u"Originate: the exchange is not taking actions (earlier requests are still waiting to be "
     u"sent)",
     u"Оригинация: АТС не принимает команды (прежние запросы ещё ждут отправки)"},
    {Error::kBadPeer,
     u"Originate: the peer (parameter 1) must not contain CR or LF or be longer than the exchange "
     u"accepts",
     u"Оригинация: абонент (параметр 1) не должен содержать перевод строки (CR, LF) и быть "
     u"длиннее, чем "
     u"принимает АТС"},
    {Error::kBadNumber,
     u"Originate: the number (parameter 2) must not contain CR or LF or be longer than the "
     u"exchange accepts",
     u"Оригинация: номер (параметр 2) не должен содержать перевод строки (CR, LF) и быть длиннее, "
     u"чем "
     u"принимает АТС"},
    {Error::kBadContext,
     u"Originate: the context (parameter 3) must not contain CR or LF or be longer than the "
     u"exchange accepts",
     u"Оригинация: контекст (параметр 3) не должен содержать перевод строки (CR, LF) и быть "
     u"длиннее, чем "
     u"принимает АТС"},
    {Error::kTlsNoLibrary, u"TLS: no TLS library on this system (libssl 3 or 1.1 is needed)",
     u"TLS: в системе нет библиотеки TLS (нужна libssl 3 или 1.1)"},
    {Error::kTlsHandshake, u"TLS: the handshake with the exchange failed",
     u"TLS: не удалось установить защищённое соединение с АТС"},
    {Error::kTlsBroken, u"TLS: the handshake with the exchange failed",
     u"TLS: не удалось установить защищённое соединение с АТС"},
    {Error::kTlsUntrusted, u"TLS: the exchange's certificate is not trusted",
     u"TLS: сертификат АТС не является доверенным"},
    {Error::kTlsNameMismatch, u"TLS: the exchange's certificate does not match the host name",
     u"TLS: сертификат АТС выдан не на это имя"},
    {Error::kTlsPinMismatch,
     u"TLS: the exchange's certificate does not match the sha256 fingerprint",
     u"TLS: сертификат АТС не совпадает с отпечатком sha256"},
    {Error::kTlsBadFingerprint,
     u"TLS: the sha256 fingerprint is badly written (64 hex digits, colons between bytes allowed)",
     u"TLS: отпечаток sha256 записан неверно (нужно 64 шестнадцатеричные цифры, между байтами "
     u"можно ставить двоеточия)"},
    {Error::kNoWakeSignal, u"the component's I/O thread cannot run: no eventfd",
     u"компонента не может запустить свой поток ввода-вывода: нет eventfd"},
    {Error::kNoThread, u"the component's I/O thread cannot run: no thread",
     u"компонента не может запустить свой поток ввода-вывода: нет потока"},
};

// Folds ASCII letters only and ignores the process locale; u'R' (82) becomes u'r' (114). The sum
// is an int, hence the cast back.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

}  // namespace

// Looks at no more than the first three characters, so "ru_RU.UTF-8" and "RU-ru" give Russian,
// while an empty name or "en_US" gives English.
HostLanguage LanguageOfLocale(std::u16string_view locale) {
  // The length test comes first because the indexing after it is unchecked.
  if (locale.size() < 2 || Lower(locale[0]) != u'r' || Lower(locale[1]) != u'u') {
    return HostLanguage::kEnglish;
  }
  // "ru" alone or with a region, script or code set after it; not "rus" or "ruby".
  if (locale.size() == 2 || locale[2] == u'_' || locale[2] == u'-' || locale[2] == u'.') {
    return HostLanguage::kRussian;
  }
  return HostLanguage::kEnglish;
}

// Returns an owned copy, the first row with the code winning. A new code needs a row in the table,
// or its text comes out empty.
std::u16string HostText(Error error, HostLanguage language) {
  for (const Texts& t : kTexts) {
    if (t.error != error) continue;
    // kNotConnected has no Russian text, so it reads "Not Connected" in both languages.
    return language == HostLanguage::kRussian && t.russian ? t.russian : t.english;
  }
  return std::u16string();
}

}  // namespace dorvex
