#include "support/journal_json.h"

#include <cstdint>

namespace dorvex::test {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool Array(std::vector<JsonRecord>& out) {
    Space();
    if (!Take('[')) return Fail("an array");
    Space();
    if (Take(']')) return End();
    for (;;) {
      JsonRecord record;
      if (!Object(record)) return false;
      out.push_back(std::move(record));
      Space();
      if (Take(']')) return End();
      if (!Take(',')) return Fail("',' or ']'");
    }
  }
  std::string Error() const { return error_; }

 private:
  bool End() {
    Space();
    return at_ == text_.size() || Fail("the end");
  }
  bool Object(JsonRecord& out) {
    Space();
    if (!Take('{')) return Fail("an object");
    Space();
    if (Take('}')) return true;
    for (;;) {
      Space();
      std::string key, value;
      if (!String(key)) return false;
      Space();
      if (!Take(':')) return Fail("':'");
      Space();
      if (!Value(value)) return false;
      if (!out.emplace(key, value).second) return Fail("a key not seen before");
      Space();
      if (Take('}')) return true;
      if (!Take(',')) return Fail("',' or '}'");
    }
  }
  bool Value(std::string& out) {
    if (Peek() == '"') return String(out);
    for (std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(at_, word.size()) == word) {
        at_ += word.size();
        out = word;
        return true;
      }
    }
    const size_t start = at_;
    if (Peek() == '-') ++at_;
    while (at_ < text_.size() &&
           ((text_[at_] >= '0' && text_[at_] <= '9') || text_[at_] == '.' || text_[at_] == 'e' ||
            text_[at_] == 'E' || text_[at_] == '+' || text_[at_] == '-')) {
      ++at_;
    }
    if (at_ == start) return Fail("a value");
    out = text_.substr(start, at_ - start);
    return true;
  }
  bool String(std::string& out) {
    if (!Take('"')) return Fail("a string");
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return Fail("no control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) break;
      const char e = text_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t code = 0;
          if (!Hex4(code)) return false;
          if (code >= 0xD800 && code < 0xDC00) {
            uint32_t low = 0;
            if (!Take('\\') || !Take('u') || !Hex4(low) || low < 0xDC00 || low >= 0xE000) {
              return Fail("a low surrogate");
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(out, code);
          break;
        }
        default:
          return Fail("a known escape");
      }
    }
    return Fail("the string's end");
  }
  bool Hex4(uint32_t& code) {
    for (int i = 0; i < 4; ++i) {
      if (at_ >= text_.size()) return Fail("four hex digits");
      const char h = text_[at_++];
      code <<= 4;
      if (h >= '0' && h <= '9') {
        code |= static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        code |= static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        code |= static_cast<uint32_t>(h - 'A' + 10);
      } else {
        return Fail("four hex digits");
      }
    }
    return true;
  }
  static void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  char Peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++at_;
    return true;
  }
  void Space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t')) {
      ++at_;
    }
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

bool ParseJsonRecords(std::string_view json, std::vector<JsonRecord>& records, std::string* error) {
  records.clear();
  Reader reader(json);
  if (reader.Array(records)) return true;
  if (error) *error = reader.Error();
  records.clear();
  return false;
}

}  // namespace dorvex::test
