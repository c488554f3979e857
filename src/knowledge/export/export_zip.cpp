// ZIP packaging of an export: the free file name beside the folder and the
// walk that streams every file of the folder into the archive.
#include "knowledge/export/export_zip.h"

#include <string>

#include "knowledge/export/export_files.h"
#include "knowledge/export/zip_writer.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace knowledge::exports {

namespace {

namespace fs = std::filesystem;

constexpr int kLastNumberedName = 99;

bool exists_at(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

std::string entry_name(const fs::path& root, const fs::path& file) {
  std::string name = text::to_valid_utf8(file.lexically_relative(root).string());
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

}  // namespace

fs::path unique_file_path(const fs::path& folder, std::string_view name) {
  fs::path candidate = folder / fs::path(std::string(name));
  if (!exists_at(candidate)) return candidate;
  size_t dot = name.rfind('.');
  bool has_extension = dot != std::string_view::npos && dot != 0;
  std::string stem(has_extension ? name.substr(0, dot) : name);
  std::string extension(has_extension ? name.substr(dot + 1) : std::string_view());
  if (!text::is_valid_utf8(stem)) stem = "export";
  auto numbered = [&](const std::string& n) {
    return folder / (extension.empty() ? stem + "-" + n : stem + "-" + n + "." + extension);
  };
  for (int n = 2; n <= kLastNumberedName; ++n) {
    candidate = numbered(std::to_string(n));
    if (!exists_at(candidate)) return candidate;
  }
  return numbered(std::to_string(util::now_ms()));
}

Status add_directory_to_zip(ZipWriter& writer, const fs::path& root, const fs::path& current) {
  std::error_code error;
  fs::directory_iterator it(current, error);
  if (error) return fail(io_error_text(error));
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const fs::path path = it->path();
    if (fs::is_directory(path, error)) {
      TRY(add_directory_to_zip(writer, root, path));
    } else {
      TRY(writer.add_file(entry_name(root, path), path));
    }
  }
  if (error) return fail(io_error_text(error));
  return {};
}

Status zip_directory(const fs::path& folder, const fs::path& zip_path) {
  ZipWriter writer = TRY(ZipWriter::create(zip_path, util::now_ms() / 1000));
  TRY(add_directory_to_zip(writer, folder, folder));
  return writer.finish();
}

}  // namespace knowledge::exports
