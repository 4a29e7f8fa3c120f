#include "tools/console_host/journal_lines.h"

#include <cstdio>
#include <cstdlib>

namespace dorvex::console {

namespace {

// "1.002" seconds as "1.0 s" ("1.0 с" in Russian); empty when the record has no such time.
std::string Seconds(const std::string& value, bool russian) {
  if (value.empty()) return {};
  char* end = nullptr;
  const double s = std::strtod(value.c_str(), &end);
  if (end == value.c_str()) return value;
  char text[32];
  std::snprintf(text, sizeof text, russian ? "%.1f с" : "%.1f s", s);
  return text;
}

// An event or outcome as a Russian reader says it, the record's own word beside an outcome.
std::string InRussian(const std::string& word) {
  static const struct {
    const char* word;
    const char* russian;
  } kWords[] = {
      {"ringing", "звонит"},
      {"answered", "отвечен (answered)"},
      {"answeredElsewhere", "отвечен другим телефоном (answeredElsewhere)"},
      {"missed", "пропущен (missed)"},
      {"busy", "занято (busy)"},
      {"noAnswer", "нет ответа (noAnswer)"},
      {"failed", "не состоялся (failed)"},
      {"unknown", "исход неизвестен (unknown)"},
  };
  for (const auto& w : kWords) {
    if (word == w.word) return w.russian;
  }
  return word;
}

}  // namespace

std::string DescribeJournalRecord(const journal::JsonRecord& r, bool russian) {
  const std::string direction = r.Get("direction");
  const bool incoming = direction == "incoming";
  std::string line = r.Get("extension") + " " +
                     (!russian   ? direction + (incoming ? " from " : " to ")
                      : incoming ? std::string("входящий от ")
                                 : std::string("исходящий на ")) +
                     r.Get("number");
  // PJSIP phones often send their number as their name too: no news.
  if (const std::string name = r.Get("name"); !name.empty() && name != r.Get("number")) {
    line += " (" + name + ")";
  }
  if (const std::string request = r.Get("request"); !request.empty()) {
    line += (russian ? ", запрос " : ", request ") + request;
  }
  const std::string event = r.Get("event");
  if (event != "ended") {
    if (russian && event == "answered") return line + ": ответили";
    return line + ": " + (russian ? InRussian(event) : event);
  }
  line += ": " + (russian ? InRussian(r.Get("outcome")) : r.Get("outcome"));
  if (const std::string rang = Seconds(r.Get("ringSeconds"), russian); !rang.empty()) {
    line += (russian ? ", звонил " : ", rang ") + rang;
  }
  // A call that was never answered has no talk time worth telling.
  const std::string talk = r.Get("talkSeconds");
  if (!talk.empty() && (r.Get("outcome") == "answered" || std::strtod(talk.c_str(), nullptr) > 0)) {
    line += (russian ? ", разговор " : ", talked ") + Seconds(talk, russian);
  }
  // A call that ended unseen (the exchange lost it) has cause 0 and no text: nothing to tell.
  const std::string cause = r.Get("cause"), cause_text = r.Get("causeText");
  if (!cause.empty() && (cause != "0" || !cause_text.empty())) {
    line += (russian ? ", причина " : ", cause ") + cause;
    if (!cause_text.empty()) line += " " + cause_text;
  }
  if (const std::string to = r.Get("transferredTo"); !to.empty()) {
    line += (russian ? ", переведён на " : ", transferred to ") + to;
  }
  return line;
}

}  // namespace dorvex::console
