// The words the host shows for each code the layers below report: the one place where they are
// written. Texts a configuration may test for are kept exactly as they have always been.
#pragma once
#include <string>

#include "base/errors.h"

namespace dorvex {

// The text of the host's error record for `error` (empty for kOk and codes the host is never
// told of).
std::u16string HostText(Error error);

}  // namespace dorvex
