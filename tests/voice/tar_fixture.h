// Small tar.bz2 archives built in memory for the download and unpack tests,
// and the SHA-256 that pins them.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace voice_test {

// One archive member. A set symlink makes it a link, otherwise the directory flag makes it a
// folder, otherwise it is a regular file; data and mode count for regular files alone.
struct TarEntry {
  TarEntry(std::string entry_name, std::string contents = {}, int permissions = 0644)
      : name(std::move(entry_name)), data(std::move(contents)), mode(permissions) {}
  /// A symbolic link entry pointing at `target`.
  static TarEntry link(std::string entry_name, std::string target) {
    TarEntry entry(std::move(entry_name));
    entry.symlink = std::move(target);
    return entry;
  }

  std::string name;
  std::string data;
  int mode = 0644;
  std::optional<std::string> symlink;
  bool directory = false;
};

inline std::string make_tar_bz2(const std::vector<TarEntry>& entries) {
  // A fixed 4 MiB output area: libarchive does not enlarge it, so the compressed archive has to
  // fit.
  std::vector<char> buffer(4 << 20);
  size_t used = 0;
  archive* out = archive_write_new();
  archive_write_add_filter_bzip2(out);
  archive_write_set_format_pax_restricted(out);
  archive_write_open_memory(out, buffer.data(), buffer.size(), &used);
  for (const auto& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.name.c_str());
    if (item.symlink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, item.symlink->c_str());
      archive_entry_set_perm(entry, 0777);
    } else if (item.directory) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, item.mode);
      // The tar header carries the size, so it must be set before the header is written.
      archive_entry_set_size(entry, static_cast<la_int64_t>(item.data.size()));
    }
    archive_write_header(out, entry);
    if (!item.symlink && !item.directory) archive_write_data(out, item.data.data(), item.data.size());
    archive_entry_free(entry);
  }
  // Closing writes out what the bzip2 filter still holds and the end of the archive. Before that,
  // `used` does not cover the whole archive.
  archive_write_close(out);
  archive_write_free(out);
  // Built from pointer and length, as the archive may contain zero bytes.
  return std::string(buffer.data(), used);
}

// Lower-case hex of the digest, 32 bytes giving 64 digits. "%02x" keeps leading zeros, so byte 10
// becomes "0a".
inline std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

}  // namespace voice_test
