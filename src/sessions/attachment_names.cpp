// File names of stored attachments.
#include "sessions/attachment_names.h"

#include <sys/stat.h>

#include <array>
#include <utility>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/format_chars.h"
#include "platform/text.h"

namespace attachments {

namespace {

// Turns outside names into single file names, finds a free path for them in a folder, and guesses
// a media type from the extension. Sanitising comes first: unique_file_path joins the name to the
// folder as given and does not check it for separators. Numbering and type guessing share
// split_name, so both agree on where an extension starts.
constexpr int kMaxNumberedCandidates = 9999;

// Tests single bytes, which is enough for UTF-8: the bytes of a multi-byte character are all 0x80
// or higher and never match these ASCII characters.
bool is_forbidden(char c) {
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return false;
  }
}

/// The text after the last "/" once trailing separators are dropped; empty
/// for the root or an empty text.
std::string_view last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Only "/" separates: "/tmp/docs/" gives "docs", while "C:\dir\a.txt" stays whole and is later
  // cleaned to "C__dir_a.txt".
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_usable_component(std::string_view component) {
  return component != "." && component != ".." && text::is_valid_utf8(component) && !text::is_blank(component);
}

std::string_view trim_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

/// Stem and extension: ".." and names whose only "." leads have no extension.
std::pair<std::string_view, std::string_view> split_name(std::string_view name) {
  if (name == "..") return {name, {}};
  size_t dot = name.rfind('.');
  // "archive.tar.gz" splits into "archive.tar" and "gz"; ".profile" is all stem.
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

/// lstat, not stat: a dangling link is a name in use.
bool name_taken(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string unicode_lower(std::string_view s) {
  std::string out;
  // The root locale keeps the result independent of the user's language; under Turkish rules "I"
  // would not become "i", and "GIF" would miss its row.
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

struct MimeRow {
  std::string_view extension;
  std::string_view mime_type;
};

// Extensions are listed in lower case without the dot, because guess_mime_type compares them
// exactly after lower-casing.
constexpr std::array<MimeRow, 19> kMimeTypes{{
    {"md", "text/markdown"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"csv", "text/csv"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"yml", "application/yaml"},
    {"yaml", "application/yaml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
}};

}  // namespace

std::string sanitize_file_name(std::string_view name, std::string_view fallback) {
  std::string_view component = last_component(text::trim_view(name));
  // Format characters would let a name read as another (U+202E turns "gnp.exe" around).
  std::string cleaned = text::replace_invisible_format(is_usable_component(component) ? component : fallback, U'_');
  for (char& c : cleaned) {
    if (is_forbidden(c)) c = '_';
  }
  // Dots go after the replacement, so "..a?b.txt." ends as "a_b.txt" and a name of dots alone
  // falls through to the fallback.
  std::string_view result = trim_dots(text::trim_view(cleaned));
  if (result.empty()) return std::string(fallback);
  return std::string(result);
}

std::filesystem::path unique_file_path(const std::filesystem::path& folder, const std::string& name) {
  std::filesystem::path first = folder / name;
  if (!name_taken(first)) return first;
  auto [stem_view, extension_view] = split_name(name);
  std::string stem = text::is_valid_utf8(stem_view) ? std::string(stem_view) : "file";
  std::string extension = text::is_valid_utf8(extension_view) ? std::string(extension_view) : "";
  // The number goes before the extension, so the type is still recognised: "a.pdf" is followed by
  // "a (1).pdf", then "a (2).pdf". An empty extension adds no dot.
  for (int n = 1; n <= kMaxNumberedCandidates; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")";
    if (!extension.empty()) candidate += "." + extension;
    std::filesystem::path path = folder / candidate;
    if (!name_taken(path)) return path;
  }
  return first;
}

std::string guess_mime_type(std::string_view file_name) {
  std::string_view extension = split_name(file_name).second;
  if (extension.empty()) return "";
  // "Photo.JPG" is looked up as "jpg" and gives "image/jpeg".
  std::string lower = unicode_lower(extension);
  for (const auto& row : kMimeTypes) {
    if (row.extension == lower) return std::string(row.mime_type);
  }
  return "";
}

}  // namespace attachments
