// The session's extension pattern, compiled once when the session is set up and searched for
// every dialled peer: no cache, no lock. PCRE2 in UTF-8 mode, case-sensitive; a match of zero
// length does not count. An empty pattern, or one that does not compile, matches nothing, as
// does a search the engine gives up on.
#pragma once
#include <string>
#include <string_view>

namespace dorvex {

class Pattern {
 public:
  Pattern() = default;  // matches nothing
  explicit Pattern(std::u16string_view text);
  ~Pattern();
  Pattern(Pattern&& other) noexcept;
  Pattern& operator=(Pattern&& other) noexcept;
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Whether the pattern compiled: false for an empty or broken one.
  bool Valid() const { return code_ != nullptr; }
  // Searches manager-line text (US-ASCII; a byte above 7F reads as '?').
  bool Matches(std::string_view line_text) const;

 private:
  void Swap(Pattern& other) noexcept;

  // PCRE2's own types stay out of this header.
  void* code_ = nullptr;
  void* match_ = nullptr;  // scratch space: one search at a time, as the session's lock gives
};

}  // namespace dorvex
