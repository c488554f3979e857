// Lookup and placeholder filling over the constant catalogue.
#include "i18n/catalogue.h"

#include <algorithm>
#include <charconv>

namespace i18n {

std::string_view lookup(bool is_zh, std::string_view key) {
  std::span<const CatalogueEntry> entries = catalogue_entries();
  auto it = std::ranges::lower_bound(entries, key, {}, &CatalogueEntry::key);
  if (it == entries.end() || it->key != key) return {};
  return is_zh ? it->zh : it->en;
}

std::string replace_placeholder(std::string_view text, std::string_view pattern, std::string_view replacement) {
  if (pattern.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + replacement.size());
  size_t pos = 0;
  for (size_t hit = text.find(pattern); hit != std::string_view::npos; hit = text.find(pattern, pos)) {
    out.append(text.substr(pos, hit - pos)).append(replacement);
    pos = hit + pattern.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string format_with_text(bool is_zh, std::string_view key, std::string_view name, std::string_view value) {
  std::string pattern = "{";
  pattern.append(name).append("}");
  return replace_placeholder(lookup(is_zh, key), pattern, value);
}

std::string format_with_int(bool is_zh, std::string_view key, std::string_view name, int64_t value) {
  return format_with_text(is_zh, key, name, std::to_string(value));
}

namespace detail {

std::string floating_text(double value) {
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buffer, end);
}

}  // namespace detail

}  // namespace i18n
