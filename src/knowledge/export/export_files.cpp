// Export file writing and naming.
#include "knowledge/export/export_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/text.h"

namespace knowledge::exports {

namespace {

// Turns export text into files and safe names. write_text_file makes the parent folders, opens the
// file and passes the descriptor to write_all; the JSON writer goes through pretty_json into that
// same function. export_name runs each character of a title past keeps_in_name, and markdown_cell
// prepares table text.
bool keeps_in_name(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ' || c == '-' ||
         c == '.' || c == '_' || c == 0xFF08 || c == 0xFF09 || (c >= 0x4E00 && c <= 0x9FFF);
}

Status write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    // The system may accept fewer bytes than offered, so the loop drops only the accepted part: 10
    // bytes with 4 accepted leaves 6 for the next pass. A call interrupted by a signal is repeated
    // with nothing dropped.
    ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return oserr::error(errno);
    }
    content.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

}  // namespace

std::string io_error_text(const std::error_code& error) { return oserr::text(error.value()); }

Status write_text_file(const std::filesystem::path& path, std::string_view content) {
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return fail(io_error_text(error));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return oserr::error(errno);
  Status written = write_all(fd, content);
  // The descriptor is closed even after a failed write; a close error is reported only when the
  // write itself succeeded, so the first cause wins.
  if (::close(fd) != 0 && written.ok()) return oserr::error(errno);
  return written;
}

// With the replace handler, invalid UTF-8 becomes the replacement character; the default handler
// would throw.
std::string pretty_json(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

std::string pretty_json(const sorted_json& value) {
  return value.dump(2, ' ', false, sorted_json::error_handler_t::replace);
}

Status write_json_pretty(const std::filesystem::path& path, const sorted_json& value) {
  return write_text_file(path, pretty_json(value));
}

std::string export_name(std::string_view name, std::string_view fallback) {
  std::string mapped;
  size_t pos = 0;
  while (pos < name.size()) {
    size_t start = pos;
    char32_t c = text::decode_at(name, pos);
    if (keeps_in_name(c)) {
      mapped.append(name.substr(start, pos - start));
    } else {
      mapped.push_back('_');
    }
  }
  // For example " .a/b. " is mapped to " .a_b. ", trimmed to ".a_b." and ends as "a_b"; a title of
  // dots alone ends as the fallback.
  std::string_view kept = text::trim_view(mapped);
  while (!kept.empty() && kept.front() == '.') kept.remove_prefix(1);
  while (!kept.empty() && kept.back() == '.') kept.remove_suffix(1);
  if (kept.empty()) return std::string(fallback);
  return std::string(kept);
}

std::string markdown_cell(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace knowledge::exports
