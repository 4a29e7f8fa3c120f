/*
 * Compares length and content, so two empty names are equal.
 */
#include "platform/names.h"

namespace dorvex::platform {

bool NamesEqual(std::u16string_view a, std::u16string_view b) { return a == b; }

}  // namespace dorvex::platform
