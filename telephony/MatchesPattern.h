// Perl-compatible pattern search of host text, compiled on each first use and cached. The
// session itself no longer uses it (it compiles its extension once, see Pattern); the dial
// reader's fuzz target and benchmark compare against it.
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>

namespace dorvex {

// An empty pattern, one that does not compile, or a search the engine gives up on.
class PatternError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace dorvex

// True when Pattern (PCRE2, UTF-8 mode, case-sensitive) matches somewhere in Input; a match of
// zero length does not count. Throws dorvex::PatternError for an empty or invalid pattern.
bool MatchesPattern(std::u16string_view Input, std::u16string_view Pattern);
