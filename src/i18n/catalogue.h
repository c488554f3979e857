// The message catalogue: every fixed text the program composes for the user,
// in Chinese and English, with "{name}" placeholders that callers fill.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/paths.h"

namespace i18n {

struct CatalogueEntry {
  std::string_view key;
  std::string_view zh;
  std::string_view en;
};

/// Every entry, sorted by key (byte order), keys unique. Constant data.
std::span<const CatalogueEntry> catalogue_entries();

/// The entry's Chinese text when `is_zh`, else its English one; the empty
/// text when no key equals `key` byte for byte. Allocates nothing; the view
/// points into constant data of program lifetime.
std::string_view lookup(bool is_zh, std::string_view key);

/// `text` with every non-overlapping occurrence of `pattern`, scanned left to
/// right, replaced by `replacement`. An empty pattern leaves `text` as it is.
std::string replace_placeholder(std::string_view text, std::string_view pattern, std::string_view replacement);

/// The looked-up text with "{" + name + "}" replaced by `value`. A missing key
/// gives the empty text; a placeholder the text lacks leaves it unchanged.
std::string format_with_text(bool is_zh, std::string_view key, std::string_view name, std::string_view value);

/// As format_with_text with `value` in decimal ("-" for negatives, nothing
/// else added).
std::string format_with_int(bool is_zh, std::string_view key, std::string_view name, int64_t value);

namespace detail {

std::string floating_text(double value);

template <class>
inline constexpr bool kUnsupportedDisplay = false;

/// The plain text form of a value: texts unchanged, integers in decimal,
/// floating-point numbers in their shortest exact fixed form, paths in their
/// display form.
template <class T>
std::string display_text(const T& value) {
  if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return paths::display(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return floating_text(static_cast<double>(value));
  } else {
    static_assert(kUnsupportedDisplay<T>, "no plain text form for this type");
  }
}

}  // namespace detail

/// As format_with_text with `value` written in its plain text form; for a
/// text value the result equals that of format_with_text.
template <class T>
std::string format_with_display(bool is_zh, std::string_view key, std::string_view name, const T& value) {
  return format_with_text(is_zh, key, name, detail::display_text(value));
}

}  // namespace i18n
