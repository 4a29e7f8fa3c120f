// Facts about where the tests run, for the few places where an emulation differs.
#pragma once

namespace dorvex::test {

// True when a Windows build runs under Wine (ntdll exports wine_get_version); false elsewhere.
bool RunningUnderWine();

}  // namespace dorvex::test
