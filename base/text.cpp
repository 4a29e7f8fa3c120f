/*
 * Converts text between UTF-8 and UTF-16 in three free functions that share no state and report no
 * errors. Bad input is replaced in place and the rest of the text still converts, so a round trip
 * restores only well-formed text. Empty input gives an empty string.
 */
#include "base/text.h"

namespace dorvex {

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // lone surrogate
    }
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
  return out;
}

std::u16string FromUtf8(std::string_view text) {
  std::u16string out;
  // Enough for any input, since no byte yields more than one UTF-16 unit.
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < n) {
    // Most of what the exchange and the journal carry is ASCII: a run of it goes in as a block.
    size_t run = i;
    while (run < n && byte(run) < 0x80) ++run;
    if (run > i) {
      const size_t at = out.size();
      out.resize(at + (run - i));
      for (size_t k = i; k < run; ++k) out[at + (k - i)] = static_cast<char16_t>(byte(k));
      i = run;
      // Utf8CharLength reads text[i] unchecked, so the end must be caught here.
      if (i == n) break;
    }
    const size_t len = Utf8CharLength(text, i);
    if (len == 0) {
      out += u'\uFFFD';
      // Skips one byte only, so a valid character after a broken sequence survives: E2 82 41 gives
      // two U+FFFD, then 'A'.
      ++i;
      continue;
    }
    // Well-formed: the lead byte's bits, then six from each byte after it.
    static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    // For C3 A9, len is 2: C3 & 1F is 3, and (3 << 6) | 29 gives U+00E9.
    char32_t c = byte(i) & kLeadBits[len];
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (byte(i + k) & 0x3F);
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += len;
  }
  return out;
}

std::u16string WidenAscii(std::string_view bytes) {
  std::u16string out(bytes.size(), u'\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Where char is signed, a high byte would be negative and pass the test below.
    const auto c = static_cast<unsigned char>(bytes[i]);
    out[i] = c > 0x7F ? u'?' : static_cast<char16_t>(c);
  }
  return out;
}

}  // namespace dorvex
