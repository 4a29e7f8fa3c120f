#include "telephony/MatchesPattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>

#include "base/text.h"

namespace {

std::string PcreMessage(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

// One compiled pattern with the match data sized for it. Move-only; frees both.
class CompiledPattern {
 public:
  CompiledPattern() = default;
  explicit CompiledPattern(std::u16string_view pattern) : text_(pattern) {
    const std::string utf8 = dorvex::ToUtf8(pattern);
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(utf8.data()), utf8.size(), PCRE2_UTF, &error,
                          &offset, nullptr);
    if (!code_) {
      throw dorvex::PatternError("Invalid pattern \"" + utf8 + "\": " + PcreMessage(error) +
                                 " at offset " + std::to_string(offset));
    }
    // One pair is enough: only whether there is a match is asked.
    match_ = pcre2_match_data_create(1, nullptr);
    if (!match_) {
      pcre2_code_free(code_);
      throw dorvex::PatternError("Out of memory for pattern \"" + utf8 + "\"");
    }
  }
  CompiledPattern(CompiledPattern&& other) noexcept { swap(other); }
  CompiledPattern& operator=(CompiledPattern&& other) noexcept {
    CompiledPattern gone(std::move(other));
    swap(gone);
    return *this;
  }
  ~CompiledPattern() {
    pcre2_match_data_free(match_);  // both accept null
    pcre2_code_free(code_);
  }

  bool empty() const { return code_ == nullptr; }
  const std::u16string& text() const { return text_; }

  bool Search(const std::string& utf8) const {
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(utf8.data()), utf8.size(), 0,
                         PCRE2_NOTEMPTY, match_, nullptr);
    if (rc >= 0) return true;  // 0: matched, ovector too small for the groups (not needed)
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    throw dorvex::PatternError("Search for \"" + dorvex::ToUtf8(text_) +
                               "\" failed: " + PcreMessage(rc));
  }

 private:
  void swap(CompiledPattern& other) noexcept {
    text_.swap(other.text_);
    std::swap(code_, other.code_);
    std::swap(match_, other.match_);
  }

  std::u16string text_;
  pcre2_code* code_ = nullptr;
  pcre2_match_data* match_ = nullptr;
};

// A caller searches the same one or two patterns for every line, hundreds of times a turn;
// compiling each time would dominate. Most recently used first. A compiled pattern is immutable,
// so a cached one gives exactly what a fresh compile would.
class PatternCache {
 public:
  bool Search(std::u16string_view pattern, const std::string& input) {
    std::lock_guard<std::mutex> lock(mutex_);  // the match data is shared scratch space
    return Get(pattern).Search(input);
  }

 private:
  const CompiledPattern& Get(std::u16string_view pattern) {
    for (size_t i = 0; i < used_; ++i) {
      if (entries_[i].text() == pattern) {
        std::rotate(entries_.begin(), entries_.begin() + i, entries_.begin() + i + 1);
        return entries_[0];
      }
    }
    CompiledPattern fresh(pattern);  // throws before the cache is touched
    if (used_ < entries_.size()) ++used_;
    std::rotate(entries_.begin(), entries_.begin() + used_ - 1, entries_.begin() + used_);
    entries_[0] = std::move(fresh);
    return entries_[0];
  }

  std::mutex mutex_;
  std::array<CompiledPattern, 8> entries_;
  size_t used_ = 0;
};

}  // namespace

bool MatchesPattern(std::u16string_view Input, std::u16string_view Pattern) {
  if (Pattern.empty()) throw dorvex::PatternError("Empty pattern");
  // One cache for the library, destroyed when it is unloaded. Not thread_local: in a MinGW DLL a
  // thread_local object with a destructor hangs the thread's exit (seen under Wine) once the
  // host has unloaded the library while that thread lives on, which is how hosts treat add-ins.
  static PatternCache cache;
  return cache.Search(Pattern, dorvex::ToUtf8(Input));
}
