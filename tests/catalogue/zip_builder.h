// Builds ZIP archives in memory for the install tests, entry names exactly
// as given (unsafe ones included), through libarchive's writer.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace catalogue_test {

// Describes archive members as plain values and turns a list of them into ZIP bytes held in a
// string. make_zip writes a header for each entry in list order, followed by the data of files
// that have some. libarchive passes its output to a callback that appends to the result.
struct ZipEntry {
  enum class Kind { File, Folder, Link };
  std::string name;
  std::string content;  // a file's bytes, or a link's target
  Kind kind = Kind::File;
};

inline ZipEntry folder_entry(std::string name) { return {std::move(name), "", ZipEntry::Kind::Folder}; }
inline ZipEntry link_entry(std::string name, std::string target) {
  return {std::move(name), std::move(target), ZipEntry::Kind::Link};
}

/// The archive's bytes; `stored` writes entries uncompressed.
inline std::string make_zip(const std::vector<ZipEntry>& entries, bool stored = false) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // This comes after the format is chosen, because the option is addressed to the zip writer.
  if (stored) archive_write_set_options(a, "zip:compression=store");
  // The lambda captures nothing, so it converts to the C callback type; the string arrives through
  // data.
  auto write = [](archive*, void* data, const void* buffer, size_t size) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), size);
    return static_cast<la_ssize_t>(size);
  };
  EXPECT_EQ(archive_write_open(a, &out, nullptr, write, nullptr), ARCHIVE_OK);
  for (const ZipEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.kind == ZipEntry::Kind::Folder) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else if (e.kind == ZipEntry::Kind::Link) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.content.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0700);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    // A link's target already went out with its header, and folders and empty files have no bytes
    // to send.
    if (e.kind == ZipEntry::Kind::File && !e.content.empty()) {
      EXPECT_EQ(archive_write_data(a, e.content.data(), e.content.size()), static_cast<la_ssize_t>(e.content.size()));
    }
    archive_entry_free(entry);
  }
  // Closing writes the ZIP's central directory through the callback, so out is complete only after
  // this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace catalogue_test
