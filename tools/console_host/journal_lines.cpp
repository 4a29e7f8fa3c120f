#include "tools/console_host/journal_lines.h"

#include <cstdio>
#include <cstdlib>

namespace dorvex::console {

namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool Records(std::vector<JournalRecord>* out) {
    Space();
    if (!Take('[')) return Fail("an array");
    Space();
    if (Take(']')) return End();
    for (;;) {
      JournalRecord record;
      const size_t start = at_;
      if (!Object(&record)) return false;
      record.json = std::string(text_.substr(start, at_ - start));
      out->push_back(std::move(record));
      Space();
      if (Take(']')) return End();
      if (!Take(',')) return Fail("',' or ']'");
      Space();
    }
  }
  const std::string& error() const { return error_; }

 private:
  bool Object(JournalRecord* record) {
    if (!Take('{')) return Fail("an object");
    Space();
    if (Take('}')) return true;
    for (;;) {
      std::string key, value;
      Space();
      if (!String(&key)) return false;
      Space();
      if (!Take(':')) return Fail("':'");
      Space();
      if (!Value(&value)) return false;
      // Two values for one key would leave a reader to pick one: not a record.
      for (const auto& field : record->fields)
        if (field.first == key) return Fail("a key not seen before");
      record->fields.emplace_back(std::move(key), std::move(value));
      Space();
      if (Take('}')) return true;
      if (!Take(',')) return Fail("',' or '}'");
    }
  }
  bool Value(std::string* value) {
    if (at_ < text_.size() && text_[at_] == '"') return String(value);
    for (std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(at_, word.size()) == word) {
        at_ += word.size();
        *value = word == "null" ? "" : std::string(word);
        return true;
      }
    }
    const size_t start = at_;
    while (at_ < text_.size() &&
           std::string_view("+-0123456789.eE").find(text_[at_]) != std::string_view::npos) {
      ++at_;
    }
    if (at_ == start) return Fail("a value");
    *value = std::string(text_.substr(start, at_ - start));
    return true;
  }
  bool String(std::string* out) {
    if (!Take('"')) return Fail("a string");
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return Fail("no control character in a string");
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (at_ >= text_.size()) break;
      const char e = text_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          *out += e;
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          unsigned code = 0;
          if (!Hex4(&code)) return Fail("four hex digits");
          if (code >= 0xD800 && code < 0xDC00) {  // a surrogate pair names one character
            unsigned low = 0;
            if (!Take('\\') || !Take('u') || !Hex4(&low) || low < 0xDC00 || low >= 0xE000) {
              return Fail("the second half of a surrogate pair");
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          Utf8(code, out);
          break;
        }
        default:
          return Fail("a known escape");
      }
    }
    return Fail("the end of the string");
  }
  bool Hex4(unsigned* code) {
    if (at_ + 4 > text_.size()) return false;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return false;
      *code = *code * 16 + static_cast<unsigned>(digit);
    }
    return true;
  }
  static void Utf8(unsigned code, std::string* out) {
    if (code < 0x80) {
      *out += static_cast<char>(code);
    } else if (code < 0x800) {
      *out += static_cast<char>(0xC0 | (code >> 6));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      *out += static_cast<char>(0xE0 | (code >> 12));
      *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (code >> 18));
      *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  bool End() {
    Space();
    return at_ == text_.size() || Fail("nothing after the array");
  }
  void Space() {
    while (at_ < text_.size() &&
           std::string_view(" \t\r\n").find(text_[at_]) != std::string_view::npos) {
      ++at_;
    }
  }
  bool Take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool Fail(const char* wanted) {
    if (error_.empty()) error_ = std::string("expected ") + wanted + " at " + std::to_string(at_);
    return false;
  }

  std::string_view text_;
  size_t at_ = 0;
  std::string error_;
};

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

std::string JournalRecord::Get(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return {};
}

bool ReadJournalRecords(std::string_view json, std::vector<JournalRecord>* records,
                        std::string* error) {
  Reader reader(json);
  records->clear();
  if (reader.Records(records)) return true;
  records->clear();
  *error = reader.error();
  return false;
}

std::string DescribeJournalRecord(const JournalRecord& r, bool russian) {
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
