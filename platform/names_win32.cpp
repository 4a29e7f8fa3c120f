/*
 * Lets Windows compare the names linguistically, so differing code units may still match.
 */
#include <windows.h>

#include "platform/names.h"

namespace dorvex::platform {

bool NamesEqual(std::u16string_view a, std::u16string_view b) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  // Views need no terminator, hence explicit lengths; failure returns 0, not CSTR_EQUAL, so reads
  // as unequal.
  return CompareStringW(LOCALE_USER_DEFAULT, 0, reinterpret_cast<const wchar_t*>(a.data()),
                        static_cast<int>(a.size()), reinterpret_cast<const wchar_t*>(b.data()),
                        static_cast<int>(b.size())) == CSTR_EQUAL;
}

}  // namespace dorvex::platform
