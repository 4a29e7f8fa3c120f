#include "component/KeptRecords.h"

#include <charconv>

namespace dorvex {
namespace {

constexpr std::string_view kMarker = "{\"event\":\"overflow\",\"dropped\":";

// The end of the object that starts at text[at] ('{'): past its closing brace. Strings are
// skipped whole, so a brace or a comma inside one is no end.
size_t ObjectEnd(std::string_view text, size_t at) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return i + 1;
    }
  }
  return text.size();
}

}  // namespace

void KeptRecords::Add(std::string_view array) {
  for (size_t at = array.find('{'); at != std::string_view::npos; at = array.find('{', at)) {
    const size_t end = ObjectEnd(array, at);
    const std::string_view object = array.substr(at, end - at);
    at = end;
    if (object.substr(0, kMarker.size()) == kMarker) {
      uint64_t dropped = 0;
      const std::string_view count = object.substr(kMarker.size());
      std::from_chars(count.data(), count.data() + count.size(), dropped);
      dropped_ += dropped;
      continue;
    }
    records_.emplace_back(object);
    if (records_.size() > kMaxRecords) {
      records_.pop_front();
      ++dropped_;
    }
  }
}

std::string KeptRecords::Take() {
  size_t size = 2 + kMarker.size() + 24;
  for (const std::string& record : records_) size += record.size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  if (dropped_) {
    out += kMarker;
    out += std::to_string(dropped_);
    out += '}';
  }
  for (const std::string& record : records_) {
    if (out.size() > 1) out += ',';
    out += record;
  }
  out += ']';
  records_.clear();
  dropped_ = 0;
  return out;
}

}  // namespace dorvex
