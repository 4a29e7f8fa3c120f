#include "tools/journal_json/journal_json.h"

#include <cstdint>

namespace dorvex::journal {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool Array(std::vector<JsonRecord>* out) {
    Space();
    if (!Take('[')) return Fail("an array");
    Space();
    if (Take(']')) return End();
    for (;;) {
      JsonRecord record;
      if (!Object(&record)) return false;
      out->push_back(std::move(record));
      Space();
      if (Take(']')) return End();
      if (!Take(',')) return Fail("',' or ']'");
      Space();
    }
  }
  bool OneObject(JsonRecord* out) {
    Space();
    return Object(out) && End();
  }
  const std::string& error() const { return error_; }

 private:
  bool Object(JsonRecord* record) {
    const size_t start = at_;
    if (!Take('{')) return Fail("an object");
    Space();
    if (!Take('}')) {
      for (;;) {
        JsonField field;
        Space();
        if (!String(&field.key)) return false;
        // Two values for one key would leave a reader to pick one: not a record.
        if (record->Find(field.key)) return Fail("a key not seen before");
        Space();
        if (!Take(':')) return Fail("':'");
        Space();
        if (!Value(&field)) return false;
        record->fields.push_back(std::move(field));
        Space();
        if (Take('}')) break;
        if (!Take(',')) return Fail("',' or '}'");
      }
    }
    record->json = std::string(text_.substr(start, at_ - start));
    return true;
  }
  bool Value(JsonField* field) {
    if (Peek() == '"') return String(&field->value);
    static constexpr struct {
      std::string_view word;
      JsonField::Kind kind;
    } kWords[] = {{"true", JsonField::Kind::kTrue},
                  {"false", JsonField::Kind::kFalse},
                  {"null", JsonField::Kind::kNull}};
    for (const auto& w : kWords) {
      if (text_.substr(at_, w.word.size()) == w.word) {
        at_ += w.word.size();
        field->kind = w.kind;
        field->value = w.kind == JsonField::Kind::kNull ? "" : std::string(w.word);
        return true;
      }
    }
    field->kind = JsonField::Kind::kNumber;
    return Number(&field->value);
  }
  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool Number(std::string* out) {
    const size_t start = at_;
    Take('-');
    if (!Take('0') && !Digits()) return Fail("a value");
    if (Take('.') && !Digits()) return Fail("a digit after '.'");
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (!Digits()) return Fail("an exponent's digits");
    }
    *out = std::string(text_.substr(start, at_ - start));
    return true;
  }
  bool Digits() {
    const size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }
  bool String(std::string* out) {
    if (!Take('"')) return Fail("a string");
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return Fail("no control character in a string");
      if (c != '\\') {
        const size_t n = Utf8Length(at_);
        if (n == 0) return Fail("well-formed UTF-8");
        out->append(text_.substr(at_, n));
        at_ += n;
        continue;
      }
      if (++at_ >= text_.size()) break;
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
          uint32_t code = 0;
          if (!Hex4(&code)) return Fail("four hex digits");
          if (code >= 0xDC00 && code <= 0xDFFF) return Fail("a high surrogate first");
          if (code >= 0xD800 && code <= 0xDBFF) {  // a surrogate pair names one character
            uint32_t low = 0;
            if (!Take('\\') || !Take('u') || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF)
              return Fail("the second half of a surrogate pair");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(code, out);
          break;
        }
        default:
          return Fail("a known escape");
      }
    }
    return Fail("the end of the string");
  }
  bool Hex4(uint32_t* code) {
    if (at_ + 4 > text_.size()) return false;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return false;
      *code = *code * 16 + static_cast<uint32_t>(digit);
    }
    return true;
  }
  // The length of the well-formed UTF-8 character at `i`, or 0 (overlong forms, surrogates and
  // code points past U+10FFFF are not well-formed). Written apart from base's Utf8CharLength,
  // which the journal's writer uses: this reader checks that writer's output, so it does not
  // share its rule.
  size_t Utf8Length(size_t i) const {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(text_[k]); };
    const auto cont = [&](size_t k) { return k < text_.size() && (b(k) & 0xC0) == 0x80; };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(i + 1) || !cont(i + 2)) return 0;
      if ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) > 0x9F)) return 0;
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
      if ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) > 0x8F)) return 0;
      return 4;
    }
    return 0;
  }
  static void AppendUtf8(uint32_t code, std::string* out) {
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
    return at_ == text_.size() || Fail("nothing after it");
  }
  char Peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  bool Take(char c) {
    if (Peek() != c || at_ >= text_.size()) return false;
    ++at_;
    return true;
  }
  void Space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  bool Fail(const char* wanted) {
    if (error_.empty()) error_ = std::string("expected ") + wanted + " at " + std::to_string(at_);
    return false;
  }

  std::string_view text_;
  size_t at_ = 0;
  std::string error_;
};

}  // namespace

const JsonField* JsonRecord::Find(std::string_view key) const {
  for (const JsonField& field : fields)
    if (field.key == key) return &field;
  return nullptr;
}

std::string JsonRecord::Get(std::string_view key) const {
  const JsonField* field = Find(key);
  return field ? field->value : std::string();
}

bool ReadJsonRecords(std::string_view text, std::vector<JsonRecord>* records, std::string* error) {
  records->clear();
  Reader reader(text);
  if (reader.Array(records)) return true;
  records->clear();
  if (error) *error = reader.error();
  return false;
}

bool ReadJsonRecord(std::string_view text, JsonRecord* record, std::string* error) {
  *record = JsonRecord();
  Reader reader(text);
  if (reader.OneObject(record)) return true;
  *record = JsonRecord();
  if (error) *error = reader.error();
  return false;
}

}  // namespace dorvex::journal
