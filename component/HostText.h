// The words the host shows for each code the layers below report: the one place where they are
// written, in English and in Russian. The host's locale picks the language of our own texts;
// texts a configuration may test for ("Not Connected") are the same in every locale.
#pragma once
#include <string>
#include <string_view>

#include "base/errors.h"

namespace dorvex {

enum class HostLanguage { kEnglish, kRussian };

// Russian for a Russian locale as SetLocale gives it ("ru", "ru_RU", "ru-RU", "ru_RU.UTF-8", in
// any case); English for any other, and before the host has given one.
HostLanguage LanguageOfLocale(std::u16string_view locale);

// The text of the host's error record for `error` (empty for kOk and codes the host is never
// told of).
std::u16string HostText(Error error, HostLanguage language = HostLanguage::kEnglish);

}  // namespace dorvex
