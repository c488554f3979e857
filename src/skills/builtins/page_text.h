// Readable text of an HTML page for the model: tags dropped, a few entities
// decoded, white space folded, bare links and empty lines left out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace skills::builtins {

/// Most lines page_text returns.
inline constexpr size_t kPageTextMaxLines = 120;

/// The page's text: every tag becomes a line break, runs of white space one
/// space, the entities lt, gt, quot, apos, amp and #39 their characters and
/// any other entity a space. Reading stops once `limit` bytes of text were
/// produced. Lines are trimmed; empty ones, ones that begin with "http" and
/// "javascript:" ones are dropped; at most kPageTextMaxLines lines joined by
/// "\n", cut to `limit` characters. Script and style contents are kept as
/// text: only the tags themselves go.
std::string page_text(std::string_view html, size_t limit);

}  // namespace skills::builtins
