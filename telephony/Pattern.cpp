#include "telephony/Pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace dorvex {

Pattern::Pattern(std::u16string_view text) {
  if (text.empty()) return;
  const std::string utf8 = ToUtf8(text);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(utf8.data()), utf8.size(),
                                   PCRE2_UTF, &error, &offset, nullptr);
  if (!code) return;
  pcre2_match_data* match = pcre2_match_data_create(1, nullptr);  // only "is there a match"
  if (!match) {
    pcre2_code_free(code);
    return;
  }
  code_ = code;
  match_ = match;
}

Pattern::~Pattern() {
  pcre2_match_data_free(static_cast<pcre2_match_data*>(match_));  // both accept null
  pcre2_code_free(static_cast<pcre2_code*>(code_));
}

Pattern::Pattern(Pattern&& other) noexcept { Swap(other); }

Pattern& Pattern::operator=(Pattern&& other) noexcept {
  Pattern gone(std::move(other));
  Swap(gone);
  return *this;
}

void Pattern::Swap(Pattern& other) noexcept {
  std::swap(code_, other.code_);
  std::swap(match_, other.match_);
}

bool Pattern::Matches(std::string_view line_text) const {
  if (!code_) return false;
  // In UTF-8 mode a lone byte above 7F would be ill-formed input: it reads as '?', as the
  // manager's text always has.
  std::string ascii;
  if (std::any_of(line_text.begin(), line_text.end(),
                  [](char c) { return static_cast<unsigned char>(c) > 0x7F; })) {
    ascii.assign(line_text);
    for (char& c : ascii) {
      if (static_cast<unsigned char>(c) > 0x7F) c = '?';
    }
    line_text = ascii;
  }
  const char* const text = line_text.empty() ? "" : line_text.data();
  const int rc = pcre2_match(static_cast<const pcre2_code*>(code_),
                             reinterpret_cast<PCRE2_SPTR>(text), line_text.size(), 0,
                             PCRE2_NOTEMPTY, static_cast<pcre2_match_data*>(match_), nullptr);
  return rc >= 0;  // 0: matched, with no room for groups (none are asked for)
}

}  // namespace dorvex
