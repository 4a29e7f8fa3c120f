// Name equality for method and property look-ups: locale-aware and case-sensitive.
// Windows: CompareStringW under the user's default locale, no flags. Elsewhere: exact
// comparison of the UTF-16 code units (case-sensitive, every name equal only to itself).
#pragma once
#include <string_view>

namespace dorvex::platform {

bool NamesEqual(std::u16string_view a, std::u16string_view b);

}  // namespace dorvex::platform
