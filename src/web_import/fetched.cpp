// The plain GET, the text road, the tidy and the URL-derived title.
#include "web_import/fetched.h"

#include <optional>

#include "platform/charset.h"
#include "platform/text.h"

namespace web_import::extract::html {

namespace {

/// The header value lower-cased, or empty when it holds a byte other than a
/// tab or printable ASCII.
std::string clean_content_type(const std::optional<std::string>& value) {
  if (!value) return {};
  for (unsigned char c : *value) {
    // The loop reads unsigned chars, so bytes of 0x80 and above compare as large values and fail
    // the upper bound. One such byte discards the whole header value.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  }
  return text::ascii_lower(*value);
}

// The whole line has to match, case aside, so a sentence that merely mentions JavaScript stays in
// the text.
bool is_dropped_line(std::string_view line) {
  return text::iequals_ascii(line, "javascript") || text::iequals_ascii(line, "enable javascript");
}

}  // namespace

// The lines are views into `text`, which must outlive them. "a\r\nb" gives "a" and "b"; "a\n"
// gives just "a", because the start then equals the size and nothing is left to push.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

Result<FetchedResponse> fetch_response(const CrawlClient& client, const Url& url, RedirectScope scope) {
  http::Response response = TRY(client.get(url, {}, scope));
  if (!response.is_success()) return fail("HTTP " + std::to_string(response.status));
  auto final_url = Url::parse(response.effective_url);
  // The initialisers follow the field order of FetchedResponse. An effective URL that does not
  // parse is replaced by the requested one, so links still have a base to resolve against.
  FetchedResponse fetched{url, clean_content_type(response.header("content-type")), {}, 0,
                          final_url.ok() ? final_url.take_value() : url};
  auto label = charset::from_content_type(fetched.content_type);
  fetched.body = charset::decode(response.body, label ? *label : "utf-8");
  fetched.status_code = static_cast<uint16_t>(response.status);
  return fetched;
}

std::string first_heading_title(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    std::string_view trimmed = text::trim_view(line);
    // "## Setup" is passed over because its second character is not a space, while "# # Setup"
    // gives "Setup".
    if (!text::starts_with(trimmed, "# ")) continue;
    while (text::starts_with(trimmed, "# ")) trimmed.remove_prefix(2);
    return text::take_chars(text::trim_view(trimmed), kMaxTitleChars);
  }
  return {};
}

ExtractedContent text_content(const FetchedResponse& response) {
  ExtractedContent content;
  // A heading line never yields an empty title: its trimmed form ends in a
  // non-blank character that survives the "# " removal.
  content.title = first_heading_title(response.body);
  // The fallback title comes from the requested URL, not from the address a redirect led to.
  if (content.title.empty()) content.title = title_from_url(response.url.serialized());
  content.markdown = tidy_text(response.body);
  content.extractor = "text/raw";
  content.confidence = 0.88f;
  content.diagnostics = {"Imported text-like response directly."};
  return content;
}

std::string tidy_text(std::string_view text) {
  std::string out;
  bool kept_any = false;
  int blanks = 0;
  for (std::string_view line : split_lines(text)) {
    std::string_view trimmed = text::trim_view(line);
    if (is_dropped_line(trimmed)) continue;
    if (!trimmed.empty()) {
      if (kept_any) out.push_back('\n');
      out.append(trimmed);
      kept_any = true;
      blanks = 0;
      continue;
    }
    ++blanks;
    // Only the first blank of a run adds a line feed, and the next text line adds its own: "a",
    // "", "", "b" becomes "a\n\nb". A dropped line leaves the counter alone, so blanks on both
    // sides of it still merge into one.
    if (blanks == 1 && kept_any) out.push_back('\n');
  }
  return text::trim(out);
}

std::string title_from_url(std::string_view url_text) {
  auto url = Url::parse(url_text);
  if (!url.ok()) return std::string(url_text);
  const std::string& path = url->path();
  if (path.empty() || path.front() != '/') return std::string(url_text);
  std::string_view rest = std::string_view(path).substr(1);
  std::string last;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t slash = rest.find('/', start);
    std::string_view piece = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Empty pieces never replace the last one, so "/docs/getting-started/" gives "getting started"
    // despite its trailing slash.
    if (!piece.empty()) last = std::string(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (char& c : last) {
    if (c == '_' || c == '-') c = ' ';
  }
  // A piece made only of "-" and "_" is blank by now, so the full URL text serves instead.
  if (text::trim_view(last).empty()) return std::string(url_text);
  return last;
}

}  // namespace web_import::extract::html
