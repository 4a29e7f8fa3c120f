// UTF-8 <-> UTF-16 conversion. The host's texts are UTF-16 on every platform; exception
// messages, PCRE2 and the console are UTF-8. Ill-formed input becomes U+FFFD.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace dorvex {

// The length of the well-formed UTF-8 character at text[i] (1 for ASCII), or 0: a stray or
// truncated sequence, an overlong form, a surrogate or a code point past U+10FFFF.
inline size_t Utf8CharLength(std::string_view text, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const auto cont = [&](size_t k) { return k < text.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);
// Manager-line text (US-ASCII) to UTF-16; a byte above 7F reads as '?'.
std::u16string WidenAscii(std::string_view bytes);

}  // namespace dorvex
