// Starts the desktop opener for links and folders.
#include "opener/opener.h"

#include <array>
#include <string>
#include <system_error>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"

namespace opener {

namespace {

// Hands links, folders and files to the desktop's opener program. Each public function checks or
// completes its argument first, and start_opener then launches the program with it as a single
// argument. Links must pass is_openable_url; paths are made absolute. Success means only that the
// child was started.
constexpr const char* kOpenerProgram = "xdg-open";

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool has_control_or_space(std::string_view url) {
  for (char c : url) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the "<= 0x20" test; the
    // cast keeps non-ASCII text from being taken for control characters.
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return true;
  }
  return false;
}

Status start_opener(std::string argument) {
  process::Command command;
  command.argv = {kOpenerProgram, std::move(argument)};
  return process::spawn_detached(command);
}

}  // namespace

bool is_openable_url(std::string_view url) {
  size_t colon = url.find(':');
  // A colon at position 0 means an empty scheme, which the character loop below would let through.
  if (colon == std::string_view::npos || colon == 0 || has_control_or_space(url)) return false;
  std::string_view scheme = url.substr(0, colon);
  for (char c : scheme) {
    if (!is_scheme_char(c)) return false;
  }
  static constexpr std::array<std::string_view, 4> kSchemes{"http", "https", "mailto", "tel"};
  std::string lower = text::ascii_lower(scheme);
  bool allowed = false;
  for (std::string_view s : kSchemes) allowed = allowed || lower == s;
  if (!allowed) return false;
  std::string_view rest = url.substr(colon + 1);
  bool web = lower == "http" || lower == "https";
  // A web address needs a host: "https:foo" or "https:///x" is not one.
  if (web) return rest.size() > 2 && rest.substr(0, 2) == "//" && rest[2] != '/';
  // mailto and tel need only some text after the colon.
  return !rest.empty();
}

Status open_url(std::string_view url) {
  if (!is_openable_url(url)) return fail("refusing to open: " + text::to_valid_utf8(url));
  return start_opener(std::string(url));
}

Status reveal_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(folder, error);
  if (error) return fail(error.message());
  if (!std::filesystem::is_directory(absolute, error)) {
    // The error code tells a failed lookup, reported in the system's words, from a path that is
    // simply not a folder.
    return fail(error ? error.message() : "not a folder: " + paths::display(absolute));
  }
  return start_opener(absolute.string());
}

Status open_file(const std::filesystem::path& file) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(file, error);
  if (error) return fail(error.message());
  // Unlike reveal_folder, this does not test what the path points to.
  return start_opener(absolute.string());
}

}  // namespace opener
