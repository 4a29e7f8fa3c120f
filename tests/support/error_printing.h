// GoogleTest prints a dorvex::Error by its name in the vocabulary, not as a bare number.
#pragma once
#include <ostream>

#include "base/errors.h"

namespace dorvex {

inline void PrintTo(Error e, std::ostream* os) {
  *os << static_cast<int>(e) << " (" << make_error_code(e).message() << ")";
}

}  // namespace dorvex
