// Masking of log messages. Secret values are found by the name before their
// "=" or ":" (the program's one credential-name rule, whole words only); each
// content key runs three passes (double-quoted, single-quoted, bare); a final
// pass masks bearer tokens wherever they stand.
#include "logs/redact.h"

#include <array>

#include "platform/secret_names.h"
#include "platform/text.h"

namespace logs {

namespace {

constexpr std::array<std::string_view, 8> kContentKeys = {"messages", "message", "content", "prompt",
                                                          "input",    "body",    "text",    "query"};

constexpr std::string_view kBearer = "bearer ";
// A Basic credential is the user and password in Base64: the value of an
// Authorization name must not end at the blank after the scheme.
constexpr std::string_view kBasic = "basic ";
constexpr std::string_view kBearerReplacement = "Bearer [REDACTED]";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool matches_ci_at(std::string_view text, size_t pos, std::string_view pattern) {
  if (pattern.size() > text.size() - pos) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (ascii_lower(text[pos + i]) != ascii_lower(pattern[i])) return false;
  }
  return true;
}

size_t find_ci(std::string_view text, std::string_view pattern, size_t from) {
  if (pattern.size() > text.size()) return std::string_view::npos;
  for (size_t pos = from; pos + pattern.size() <= text.size(); ++pos) {
    if (matches_ci_at(text, pos, pattern)) return pos;
  }
  return std::string_view::npos;
}

size_t skip_whitespace(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    size_t next = pos;
    if (!text::is_unicode_whitespace(text::decode_at(text, next))) break;
    pos = next;
  }
  return pos;
}

bool is_token_end(char32_t c) {
  return text::is_unicode_whitespace(c) || c == U')' || c == U',' || c == U';' || c == U']';
}

bool is_bare_value_end(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '&' || c == ',' || c == '}' || c == ']';
}

// `pos` is at a scheme word ("bearer ", "basic ") of `scheme_size` bytes. A
// second blank before the token would otherwise end an empty token and leave
// the real one in the clear, so blanks are skipped.
size_t end_of_scheme_token(std::string_view text, size_t pos, size_t scheme_size) {
  pos += scheme_size;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  while (pos < text.size()) {
    size_t next = pos;
    if (is_token_end(text::decode_at(text, next))) break;
    pos = next;
  }
  return pos;
}

// `pos` is at the opening quote; the result is just past the closing one, or
// the end of the text when the quote is never closed.
size_t end_of_quoted(std::string_view text, size_t pos) {
  const char quote = text[pos];
  for (size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] == quote) return i + 1;
  }
  return text.size();
}

size_t end_of_bare(std::string_view text, size_t pos) {
  while (pos < text.size() && !is_bare_value_end(text[pos])) ++pos;
  return pos;
}

// A value that an earlier pass already replaced (a key that is also the tail
// of a longer key, or the same key in another letter case) is the marker
// itself; reading it as a bare value would stop at its "]" and leave a stray
// "]" behind.
size_t end_of_marker(std::string_view text, size_t pos) {
  for (std::string_view marker : {kRedactedSecret, kRedactedContent}) {
    if (text.substr(pos, marker.size()) != marker) continue;
    size_t end = pos + marker.size();
    if (end == text.size() || is_bare_value_end(text[end])) return end;
  }
  return std::string_view::npos;
}

size_t end_of_value(std::string_view text, size_t pos) {
  if (pos >= text.size()) return pos;
  if (size_t end = end_of_marker(text, pos); end != std::string_view::npos) return end;
  if (text[pos] == '"' || text[pos] == '\'') return end_of_quoted(text, pos);
  if (matches_ci_at(text, pos, kBearer)) return end_of_scheme_token(text, pos, kBearer.size());
  if (matches_ci_at(text, pos, kBasic)) return end_of_scheme_token(text, pos, kBasic.size());
  return end_of_bare(text, pos);
}

std::string redact_pattern(std::string_view text, std::string_view pattern, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t hit = find_ci(text, pattern, pos);
    if (hit == std::string_view::npos) break;
    size_t after = hit + pattern.size();
    out.append(text.substr(pos, after - pos));
    pos = after;
    size_t separator = skip_whitespace(text, after);
    if (separator >= text.size() || (text[separator] != '=' && text[separator] != ':')) continue;
    size_t value = skip_whitespace(text, separator + 1);
    out.append(text.substr(after, value - after));
    out.append(replacement);
    pos = end_of_value(text, value);
  }
  out.append(text.substr(pos));
  return out;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/// The name that stands before the separator at `separator`, blanks between
/// them allowed: a run of name characters, or such a run in matching quotes.
/// Empty when there is none.
std::string_view name_before(std::string_view text, size_t separator) {
  size_t end = separator;
  while (end > 0 && is_ascii_blank(text[end - 1])) --end;
  char quote = '\0';
  if (end > 0 && (text[end - 1] == '"' || text[end - 1] == '\'')) {
    quote = text[end - 1];
    --end;
  }
  size_t start = end;
  while (start > 0 && is_name_char(text[start - 1])) --start;
  if (quote != '\0' && (start == 0 || text[start - 1] != quote)) return {};
  return text.substr(start, end - start);
}

bool ends_authority(char c) {
  return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c == ')' ||
         c == ']' || c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/// Replaces the value after every "name=" or "name:" (blanks allowed around
/// the separator, the name bare or in quotes) whose name carries credentials
/// by secrets::is_secret_name: "api_key=1&x=2", "\"apiKey\": \"v\"",
/// "X-Api-Key: v", "Authorization: Bearer t". Names are judged whole, so
/// "monkey=1" and "X-Passthrough: v" stay. The value ends as redact_key's
/// does.
std::string redact_secret_values(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '=' && text[at] != ':') continue;
    if (!secrets::is_secret_name(name_before(text, at))) continue;
    const size_t value = skip_whitespace(text, at + 1);
    out.append(text.substr(pos, value - pos));
    out.append(kRedactedSecret);
    pos = end_of_value(text, value);
    at = pos - 1;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string redact_url_user_info(std::string_view text) {
  constexpr std::string_view kSchemeEnd = "://";
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(kSchemeEnd, pos);
    if (hit == std::string_view::npos) break;
    size_t start = hit + kSchemeEnd.size();
    size_t end = start;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    size_t at = text.substr(start, end - start).rfind('@');
    out.append(text.substr(pos, start - pos));
    if (at != std::string_view::npos) out.append(kRedactedSecret);
    pos = at != std::string_view::npos ? start + at : start;
  }
  out.append(text.substr(pos));
  return out;
}

std::string redact_key(std::string_view text, std::string_view key, std::string_view replacement) {
  if (key.empty()) return std::string(text);
  std::string key_text(key);
  std::string out = redact_pattern(text, "\"" + key_text + "\"", replacement);
  out = redact_pattern(out, "'" + key_text + "'", replacement);
  return redact_pattern(out, key_text, replacement);
}

std::string redact_bearer_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t hit = find_ci(text, kBearer, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(kBearerReplacement);
    pos = end_of_scheme_token(text, hit, kBearer.size());
  }
  out.append(text.substr(pos));
  return out;
}

std::string redact(std::string_view message) {
  std::string text = redact_secret_values(redact_url_user_info(message));
  for (std::string_view key : kContentKeys) text = redact_key(text, key, kRedactedContent);
  return redact_bearer_tokens(text);
}

}  // namespace logs
