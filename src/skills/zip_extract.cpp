// ZIP extraction over libarchive, reading from memory and streaming each
// entry to disk.
#include "skills/zip_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "i18n/catalogue.h"
#include "platform/dirs.h"
#include "platform/os_error.h"

namespace skills::install {

namespace {

namespace fs = std::filesystem;

// The limit in the text is that of the install commands (kMaxExtractedBytes).
constexpr const char* kExtractedTooLargeZh = "技能 ZIP 解压后超过 256 MB 限制";
constexpr const char* kExtractedTooLargeEn = "The skill ZIP unpacks to more than the 256 MB limit.";

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// libarchive can leave the error string null, so a fixed text stands in for it.
Error reader_error(archive* a) {
  const char* text = archive_error_string(a);
  return fail(text != nullptr ? text : "invalid ZIP archive");
}

// Prefers the UTF-8 form of the name and falls back to the raw one when that conversion yields
// null; an entry with neither gets an empty name.
std::string entry_name(archive_entry* entry) {
  const char* name = archive_entry_pathname_utf8(entry);
  if (name == nullptr) name = archive_entry_pathname(entry);
  return name != nullptr ? name : "";
}

// Owns the descriptor: the destructor closes it when a failed step returns early, while close() is
// for the successful path, where the error has to be reported.
class FileWriter {
 public:
  explicit FileWriter(int fd) : fd_(fd) {}
  ~FileWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  Status write(const char* data, size_t size) {
    while (size > 0) {
      // A write may take fewer bytes than asked, so the loop goes on from where it stopped, and an
      // interrupted call is repeated.
      ssize_t put = ::write(fd_, data, size);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return oserr::error(errno);
      data += put;
      size -= static_cast<size_t>(put);
    }
    return {};
  }
  Status close() {
    int fd = fd_;
    // Cleared before closing, so the destructor cannot close the same number a second time.
    fd_ = -1;
    if (::close(fd) != 0) return oserr::error(errno);
    return {};
  }

 private:
  int fd_;
};

// The bytes the archive may still unpack, counted as they come out rather than from sizes in its
// headers. With 10 left, taking 4 leaves 6; taking 7 then fails and still leaves 6.
struct Budget {
  uint64_t left;
  bool is_zh;
  Status take(uint64_t bytes) {
    if (bytes > left) return fail(is_zh ? kExtractedTooLargeZh : kExtractedTooLargeEn);
    left -= bytes;
    return {};
  }
};

Status write_entry_file(archive* a, archive_entry* entry, const fs::path& path, Budget& budget) {
  TRY(dirs::create_dir_all(path.parent_path()));
  // A repeated name overwrites the earlier file's content; a link as the last part of the path
  // makes the open fail.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return oserr::error(errno);
  FileWriter out(fd);
  // A link entry becomes a regular file holding the link's target as text, so no link is made on
  // disk.
  if (archive_entry_filetype(entry) == AE_IFLNK) {
    const char* link = archive_entry_symlink(entry);
    std::string stored = link != nullptr ? link : "";
    TRY(budget.take(stored.size()));
    TRY(out.write(stored.data(), stored.size()));
  }
  char buffer[65536];
  for (;;) {
    la_ssize_t got = archive_read_data(a, buffer, sizeof buffer);
    if (got < 0) return reader_error(a);
    if (got == 0) break;
    // Charged before writing, so the chunk that exceeds the limit never reaches the disk.
    TRY(budget.take(static_cast<uint64_t>(got)));
    TRY(out.write(buffer, static_cast<size_t>(got)));
  }
  return out.close();
}

Status extract_entry(archive* a, archive_entry* entry, const fs::path& target, Budget& budget) {
  const std::string name = entry_name(entry);
  // Checked before joining, since an absolute name would replace `target` altogether.
  if (is_unsafe_entry_name(name)) {
    return fail(i18n::format_with_text(true, "skills.install.unsafeZipPath", "path", name));
  }
  const fs::path path = target / name;
  if (name.ends_with('/') || name.ends_with('\\') || archive_entry_filetype(entry) == AE_IFDIR) {
    return dirs::create_dir_all(path);
  }
  return write_entry_file(a, entry, path, budget);
}

}  // namespace

// Follows the depth below the target part by part: "a/../b" goes 1, 0, 1 and passes, "a/../../b"
// reaches -1 and is refused.
bool is_unsafe_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return true;
  int depth = 0;
  while (!name.empty()) {
    size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    depth += part == ".." ? -1 : 1;
    if (depth < 0) return true;
  }
  return false;
}

Status extract_zip_entries(std::string_view bytes, const fs::path& target, uint64_t max_total_bytes, bool is_zh) {
  ArchivePtr a(archive_read_new());
  if (!a) return fail("could not create the ZIP reader");
  archive_read_support_format_zip(a.get());
  // The reader works on `bytes` in place, so they must outlive it.
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return reader_error(a.get());
  Budget budget{max_total_bytes, is_zh};
  for (;;) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(a.get(), &entry);
    if (status == ARCHIVE_EOF) return {};
    // A mere warning still delivers a usable entry; only worse results end the extraction.
    if (status < ARCHIVE_WARN) return reader_error(a.get());
    // A failure here leaves the entries already written in `target`.
    TRY(extract_entry(a.get(), entry, target, budget));
  }
}

}  // namespace skills::install
