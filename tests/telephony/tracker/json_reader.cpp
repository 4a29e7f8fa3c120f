#include "telephony/tracker/json_reader.h"

#include <cstdlib>

namespace dorvex::testing {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return at_ == text_.size(); }
  char Peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  bool Take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void SkipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  std::optional<std::string> String() {
    if (!Take('"')) return std::nullopt;
    std::string out;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return out;
      }
      if (c < 0x20) return std::nullopt;
      if (c == '\\') {
        if (++at_ >= text_.size()) return std::nullopt;
        const char e = text_[at_++];
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            std::optional<unsigned> unit = Hex4();
            if (!unit) return std::nullopt;
            unsigned code = *unit;
            if (code >= 0xD800 && code <= 0xDBFF) {
              if (!Take('\\') || !Take('u')) return std::nullopt;
              std::optional<unsigned> low = Hex4();
              if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
              code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
            } else if (code >= 0xDC00 && code <= 0xDFFF) {
              return std::nullopt;
            }
            AppendUtf8(out, code);
            break;
          }
          default:
            return std::nullopt;
        }
        continue;
      }
      const size_t n = Utf8Length(at_);
      if (n == 0) return std::nullopt;
      out.append(text_.substr(at_, n));
      at_ += n;
    }
    return std::nullopt;
  }

  std::optional<std::string> NumberText() {
    const size_t start = at_;
    Take('-');
    if (Take('0')) {
    } else if (!Digits()) {
      return std::nullopt;
    }
    if (Take('.') && !Digits()) return std::nullopt;
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (!Digits()) return std::nullopt;
    }
    return std::string(text_.substr(start, at_ - start));
  }

 private:
  bool Digits() {
    const size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }
  std::optional<unsigned> Hex4() {
    if (at_ + 4 > text_.size()) return std::nullopt;
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        value |= static_cast<unsigned>(c - 'A' + 10);
      else
        return std::nullopt;
    }
    return value;
  }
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
  static void AppendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

std::optional<JsonObject> ReadJsonObject(std::string_view text,
                                         std::map<std::string, std::string>* number_texts) {
  Reader reader(text);
  JsonObject object;
  reader.SkipSpace();
  if (!reader.Take('{')) return std::nullopt;
  reader.SkipSpace();
  if (!reader.Take('}')) {
    do {
      reader.SkipSpace();
      std::optional<std::string> key = reader.String();
      if (!key || object.count(*key)) return std::nullopt;
      reader.SkipSpace();
      if (!reader.Take(':')) return std::nullopt;
      reader.SkipSpace();
      if (reader.Peek() == '"') {
        std::optional<std::string> value = reader.String();
        if (!value) return std::nullopt;
        object[*key] = *value;
      } else if (std::optional<std::string> number = reader.NumberText()) {
        object[*key] = std::strtod(number->c_str(), nullptr);
        if (number_texts) (*number_texts)[*key] = *number;
      } else {
        return std::nullopt;
      }
      reader.SkipSpace();
    } while (reader.Take(','));
    if (!reader.Take('}')) return std::nullopt;
  }
  reader.SkipSpace();
  if (!reader.AtEnd()) return std::nullopt;
  return object;
}

}  // namespace dorvex::testing
