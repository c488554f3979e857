// tar.bz2 unpacking over libarchive's disk writer, with entry checks first.
#include "voice/sherpa_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>

#include "platform/dirs.h"

namespace voice::sherpa::download {

namespace fs = std::filesystem;

namespace {

struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

Error archive_error(archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return fail(text != nullptr ? std::string(text) : std::string(fallback));
}

/// Depth reached walking `path` from a folder at `depth`; negative once it
/// climbs above the starting folder.
int walk_depth(std::string_view path, int depth) {
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    depth += part == ".." ? -1 : 1;
    if (depth < 0) return depth;
  }
  return depth;
}

Error escape_error(std::string_view name) {
  return fail("Archive entry " + std::string(name) + " leads outside the target folder");
}

std::string entry_text(const char* text) { return text != nullptr ? text : ""; }

Status check_entry(archive_entry* entry) {
  const std::string name = entry_text(archive_entry_pathname(entry));
  if (escapes_folder(name)) return escape_error(name);
  if (const char* hard = archive_entry_hardlink(entry); hard != nullptr && escapes_folder(hard)) {
    return escape_error(name);
  }
  if (archive_entry_filetype(entry) == AE_IFLNK &&
      link_escapes_folder(name, entry_text(archive_entry_symlink(entry)))) {
    return escape_error(name);
  }
  return {};
}

/// Points the entry (and a hard-link target) into the folder.
void place_entry(archive_entry* entry, const fs::path& folder) {
  archive_entry_set_pathname(entry, (folder / entry_text(archive_entry_pathname(entry))).c_str());
  if (const char* hard = archive_entry_hardlink(entry); hard != nullptr) {
    archive_entry_set_hardlink(entry, (folder / hard).c_str());
  }
}

Status copy_data(archive* in, archive* out, uint64_t& budget) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int status = archive_read_data_block(in, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return {};
    if (status < ARCHIVE_WARN) return archive_error(in, "could not read the archive");
    if (size > budget) return fail("The archive unpacks to more than the allowed size");
    budget -= size;
    if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN) {
      return archive_error(out, "could not write an unpacked file");
    }
  }
}

}  // namespace

bool escapes_folder(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return true;
  return walk_depth(name, 0) < 0;
}

bool link_escapes_folder(std::string_view entry, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return true;
  size_t slash = entry.find_last_of('/');
  std::string_view parent = slash == std::string_view::npos ? std::string_view() : entry.substr(0, slash);
  int depth = walk_depth(parent, 0);
  return depth < 0 || walk_depth(target, depth) < 0;
}

Status extract_tar_bz2(const fs::path& archive_path, const fs::path& folder, uint64_t max_bytes) {
  TRY(dirs::create_dir_all(folder));
  std::unique_ptr<archive, ReaderFree> in(archive_read_new());
  std::unique_ptr<archive, WriterFree> out(archive_write_disk_new());
  if (!in || !out) return fail("could not create the archive reader");
  archive_read_support_filter_bzip2(in.get());
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_UNLINK);
  archive_write_disk_set_standard_lookup(out.get());
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 65536) != ARCHIVE_OK) {
    return archive_error(in.get(), "could not open the archive");
  }
  uint64_t budget = max_bytes;
  for (;;) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(in.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return archive_error(in.get(), "could not read the archive");
    TRY(check_entry(entry));
    place_entry(entry, folder);
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return archive_error(out.get(), "could not unpack");
    if (archive_entry_size(entry) > 0) TRY(copy_data(in.get(), out.get(), budget));
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return archive_error(out.get(), "could not unpack");
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return archive_error(out.get(), "could not unpack");
  return {};
}

}  // namespace voice::sherpa::download
