#include "telephony/ManagerBlock.h"

namespace dorvex {
namespace {

bool SameNameAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

ManagerBlock::ManagerBlock(const ManagerBlock& other)
    : text_(other.text_), offsets_(other.offsets_) {
  Reindex();
}

ManagerBlock::ManagerBlock(ManagerBlock&& other) noexcept
    : text_(std::move(other.text_)), offsets_(std::move(other.offsets_)) {
  Reindex();
  other.Clear();
}

ManagerBlock& ManagerBlock::operator=(const ManagerBlock& other) {
  if (this != &other) {
    text_ = other.text_;
    offsets_ = other.offsets_;
    Reindex();
  }
  return *this;
}

ManagerBlock& ManagerBlock::operator=(ManagerBlock&& other) noexcept {
  if (this != &other) {
    text_ = std::move(other.text_);
    offsets_ = std::move(other.offsets_);
    Reindex();
    other.Clear();
  }
  return *this;
}

std::string_view ManagerBlock::Find(std::string_view name) const {
  for (const Header& header : headers_)
    if (header.name.size() == name.size() && SameNameAscii(header.name, name)) return header.value;
  return {};
}

bool ManagerBlock::Has(std::string_view name) const {
  for (const Header& header : headers_)
    if (SameNameAscii(header.name, name)) return true;
  return false;
}

void ManagerBlock::AddLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    Add(line, {});
    return;
  }
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  Add(line.substr(0, colon), value);
}

void ManagerBlock::Add(std::string_view name, std::string_view value) {
  const char* before = text_.data();
  const auto name_at = static_cast<uint32_t>(text_.size());
  text_.append(name);
  const auto value_at = static_cast<uint32_t>(text_.size());
  text_.append(value);
  offsets_.insert(offsets_.end(), {name_at, static_cast<uint32_t>(name.size()), value_at,
                                   static_cast<uint32_t>(value.size())});
  if (text_.data() != before) {
    Reindex();
  } else {
    headers_.push_back({std::string_view(text_.data() + name_at, name.size()),
                        std::string_view(text_.data() + value_at, value.size())});
  }
}

void ManagerBlock::Reindex() {
  headers_.clear();
  for (size_t i = 0; i + 3 < offsets_.size(); i += 4)
    headers_.push_back({std::string_view(text_.data() + offsets_[i], offsets_[i + 1]),
                        std::string_view(text_.data() + offsets_[i + 2], offsets_[i + 3])});
}

void ManagerBlock::Clear() {
  text_.clear();
  headers_.clear();
  offsets_.clear();
}

const ManagerBlock* BlockReader::Feed(std::string_view line) {
  if (done_) {
    block_.Clear();
    done_ = false;
  }
  if (line.empty()) {
    if (oversized_) {
      oversized_ = false;
      lines_ = 0;
      return nullptr;
    }
    if (block_.Empty()) return nullptr;
    lines_ = 0;
    done_ = true;
    return &block_;
  }
  if (oversized_) return nullptr;
  if (++lines_ > kMaxLines || block_.Bytes() + line.size() > kMaxBytes) {
    oversized_ = true;
    ++dropped_;
    block_.Clear();
    return nullptr;
  }
  block_.AddLine(line);
  return nullptr;
}

void BlockReader::LineDropped() {
  if (done_) {
    block_.Clear();
    done_ = false;
  }
  if (!oversized_) ++dropped_;
  oversized_ = true;
  block_.Clear();
}

void BlockReader::Reset() {
  block_.Clear();
  lines_ = 0;
  oversized_ = false;
  done_ = false;
}

}  // namespace dorvex
