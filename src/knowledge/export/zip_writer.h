// A ZIP file written entry by entry, each entry's bytes streamed from a file
// in fixed-size blocks, so packing never holds a whole file in memory. Plain
// ZIP only (no ZIP64): Deflate, UTF-8 names, Unix mode 0644 and one MS-DOS
// modification time in UTC for every entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace knowledge::exports {

/// The text of every limit that only the large-file (ZIP64) extension could
/// lift: an entry of 4 GiB or more, an archive past 4 GiB, 65535 entries.
inline constexpr const char* kLargeFileText = "Large file option has not been set";

/// MS-DOS date and time fields of the UTC reading of `unix_seconds`;
/// 1980-01-01 00:00:00 outside the years 1980 to 2107.
struct DosTime {
  uint16_t time = 0;
  uint16_t date = 0;
};
DosTime dos_time_utc(int64_t unix_seconds);

class ZipWriter {
 public:
  /// Creates (or truncates) the file at `path` with mode 0666 before the
  /// umask. Fails with the system's error text.
  static Result<ZipWriter> create(const std::filesystem::path& path, int64_t mtime_seconds);

  ZipWriter(ZipWriter&& other) noexcept;
  ZipWriter& operator=(ZipWriter&&) = delete;
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  /// Closes the file; an unfinished archive stays as far as it was written.
  ~ZipWriter();

  /// One entry named `name` (UTF-8, "/" separators) holding the bytes of the
  /// file at `source`, read and compressed block by block. Fails with the
  /// system's error text, zlib's, or kLargeFileText.
  Status add_file(std::string_view name, const std::filesystem::path& source);

  /// Writes the central directory and closes the file.
  Status finish();

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
  };

  ZipWriter(int fd, DosTime time) : fd_(fd), time_(time) {}
  Status write(const void* data, size_t size);
  Status patch_local_header(const Entry& entry);

  int fd_ = -1;
  DosTime time_;
  uint64_t offset_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace knowledge::exports
