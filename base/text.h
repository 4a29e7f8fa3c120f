// UTF-8 <-> UTF-16 conversion. The host's texts are UTF-16 on every platform; exception
// messages, PCRE2 and the console are UTF-8. Ill-formed input becomes U+FFFD.
#pragma once
#include <string>
#include <string_view>

namespace dorvex {

std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);
// Manager-line text (US-ASCII) to UTF-16; a byte above 7F reads as '?'.
std::u16string WidenAscii(std::string_view bytes);

}  // namespace dorvex
