#include "telephony/ExchangeAddress.h"

namespace dorvex {
namespace {

constexpr std::u16string_view kScheme = u"tls://";
constexpr std::u16string_view kPinKey = u"sha256=";

// Folds A-Z in the text only, so the prefix must be given in lower case.
bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char16_t c = text[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// 64 hex digits, or 32 pairs with one colon between each: nothing in between.
bool ParseFingerprint(std::u16string_view text, std::array<uint8_t, 32>& out) {
  // 32 pairs plus 31 colons make 95 characters; fixing the length here keeps every index below in
  // range.
  const bool colons = text.size() == 32 * 3 - 1;
  if (!colons && text.size() != 64) return false;
  const size_t stride = colons ? 3 : 2;
  for (size_t i = 0; i < out.size(); ++i) {
    const size_t at = i * stride;
    if (colons && i > 0 && text[at - 1] != u':') return false;
    const int high = HexValue(text[at]);
    const int low = HexValue(text[at + 1]);
    if (high < 0 || low < 0) return false;
    // "a3" gives 10 * 16 + 3 = 163.
    out[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

// "[::1]" is the literal "::1": the brackets only mark where an IPv6 address ends.
std::u16string_view WithoutBrackets(std::u16string_view host) {
  if (host.size() >= 2 && host.front() == u'[' && host.back() == u']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

bool ParseExchangeAddress(std::u16string_view text, ExchangeAddress& out) {
  out = ExchangeAddress{};
  if (!StartsWithNoCase(text, kScheme)) {
    out.host = WithoutBrackets(text);
    return true;
  }
  out.tls = true;
  text.remove_prefix(kScheme.size());
  const size_t query = text.find(u'?');
  out.host = WithoutBrackets(text.substr(0, query));
  if (query == std::u16string_view::npos) return true;
  const std::u16string_view pin = text.substr(query + 1);
  if (!StartsWithNoCase(pin, kPinKey)) return false;
  out.pinned = ParseFingerprint(pin.substr(kPinKey.size()), out.sha256);
  return out.pinned;
}

}  // namespace dorvex
