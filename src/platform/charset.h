// Turning a response body in any declared character set into UTF-8 text.
// Pages name their encoding in the Content-Type header, in a byte-order mark
// or only in a <meta> tag near the top; many Chinese sites still serve GBK.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace charset {

/// The charset parameter of a Content-Type value ("text/html; charset=GBK"
/// gives "GBK"), unquoted and trimmed; none when absent or empty.
std::optional<std::string> from_content_type(std::string_view content_type);

/// The charset a page declares in a <meta charset=...> or <meta
/// http-equiv="Content-Type" content="...; charset=..."> within its first
/// kMetaScanBytes bytes; none when there is no such tag.
std::optional<std::string> from_html_meta(std::string_view body);

inline constexpr size_t kMetaScanBytes = 4096;

/// The bytes decoded from `label` (a charset name as pages write it, any
/// letter case) into UTF-8, undecodable bytes as U+FFFD. An unknown label, or
/// a UTF-8 one, decodes as UTF-8. Labels that browsers read as a wider
/// charset are read the same way (ISO-8859-1 and ASCII as windows-1252,
/// GB2312 and GBK as GB18030).
std::string decode(std::string_view bytes, std::string_view label);

/// A response body as text, by the first of: a byte-order mark (removed), the
/// charset of `content_type`, the page's own <meta> declaration, UTF-8.
std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace charset
