// ZIP packaging of an export through libarchive.
#include "knowledge/export/export_zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "knowledge/export/export_files.h"
#include "platform/clock.h"
#include "platform/os_error.h"
#include "platform/text.h"

namespace knowledge::exports {

namespace {

namespace fs = std::filesystem;

/// An entry at or past 4 GiB would need the ZIP64 extension, which these
/// archives do not use.
constexpr uint64_t kLargestEntryBytes = 0xFFFFFFFFull;
constexpr int kEntryMode = 0644;
constexpr int kLastNumberedName = 99;

struct WriterDeleter {
  void operator()(archive* writer) const { archive_write_free(writer); }
};
struct EntryDeleter {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

Error writer_error(archive* writer) {
  const char* text = archive_error_string(writer);
  return fail(text != nullptr ? text : "could not write the ZIP archive");
}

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

Result<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return oserr::error(errno != 0 ? errno : EIO);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return oserr::error(errno != 0 ? errno : EIO);
  return content;
}

Status add_file(archive* writer, const fs::path& root, const fs::path& file, int64_t mtime) {
  std::string content = TRY(read_whole_file(file));
  if (content.size() >= kLargestEntryBytes) return fail("Large file option has not been set");
  std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
  archive_entry_set_pathname_utf8(entry.get(), entry_name(root, file).c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), kEntryMode);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
  archive_entry_set_mtime(entry.get(), static_cast<time_t>(mtime), 0);
  if (archive_write_header(writer, entry.get()) != ARCHIVE_OK) return writer_error(writer);
  if (!content.empty() && archive_write_data(writer, content.data(), content.size()) < 0) return writer_error(writer);
  if (archive_write_finish_entry(writer) != ARCHIVE_OK) return writer_error(writer);
  return {};
}

Result<std::unique_ptr<archive, WriterDeleter>> open_writer(int fd) {
  std::unique_ptr<archive, WriterDeleter> writer(archive_write_new());
  if (!writer) return fail("could not create the ZIP writer");
  if (archive_write_set_format_zip(writer.get()) != ARCHIVE_OK ||
      archive_write_zip_set_compression_deflate(writer.get()) != ARCHIVE_OK ||
      archive_write_set_options(writer.get(), "zip:compression-level=6,zip:!zip64") != ARCHIVE_OK ||
      archive_write_open_fd(writer.get(), fd) != ARCHIVE_OK) {
    return writer_error(writer.get());
  }
  return writer;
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

Status add_directory_to_zip(archive* writer, const fs::path& root, const fs::path& current, int64_t mtime) {
  std::error_code error;
  fs::directory_iterator it(current, error);
  if (error) return fail(io_error_text(error));
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const fs::path path = it->path();
    if (fs::is_directory(path, error)) {
      TRY(add_directory_to_zip(writer, root, path, mtime));
    } else {
      TRY(add_file(writer, root, path, mtime));
    }
  }
  if (error) return fail(io_error_text(error));
  return {};
}

Status zip_directory(const fs::path& folder, const fs::path& zip_path) {
  int fd = ::open(zip_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return oserr::error(errno);
  auto writer = open_writer(fd);
  Status packed = writer.ok() ? add_directory_to_zip(writer->get(), folder, folder, util::now_ms() / 1000)
                              : Status(writer.take_error());
  if (packed.ok() && archive_write_close(writer->get()) != ARCHIVE_OK) packed = writer_error(writer->get());
  if (writer.ok()) writer->reset();
  if (::close(fd) != 0 && packed.ok()) return oserr::error(errno);
  return packed;
}

}  // namespace knowledge::exports
