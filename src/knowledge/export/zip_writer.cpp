// The streaming ZIP writer: local header, Deflate data in blocks, then the
// sizes and checksum patched into the header, so no data descriptors are
// needed and every reader finds the sizes where it looks first.
#include "knowledge/export/zip_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "platform/os_error.h"

namespace knowledge::exports {

namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint16_t kVersionNeeded = 20;           // 2.0: Deflate
constexpr uint16_t kVersionMadeBy = (3 << 8) | 20;  // Unix, 2.0
constexpr uint16_t kUtf8NamesFlag = 0x0800;
constexpr uint16_t kDeflate = 8;
constexpr uint32_t kRegularFile0644 = 0100644u << 16;
constexpr uint64_t kPlainZipLimit = 0xFFFFFFFFull;
constexpr size_t kMaxEntries = 0xFFFF;
constexpr size_t kBlockBytes = 64 * 1024;
constexpr int kDeflateLevel = 6;
/// Offset of the checksum within a local header; the two sizes follow it.
constexpr off_t kLocalChecksumOffset = 14;

void put16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

void put32(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

Error zlib_error(const z_stream& stream, int code) {
  return fail(std::string("zlib: ") + (stream.msg != nullptr ? stream.msg : zError(code)));
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

class Deflater {
 public:
  Deflater() = default;
  ~Deflater() {
    if (ready_) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  Status start() {
    // Negative window bits: a raw stream, which is what a ZIP entry holds.
    int code = deflateInit2(&stream_, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (code != Z_OK) return zlib_error(stream_, code);
    ready_ = true;
    return {};
  }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

Result<size_t> read_some(int fd, unsigned char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return oserr::error(errno);
  }
}

}  // namespace

DosTime dos_time_utc(int64_t unix_seconds) {
  const DosTime earliest{0, (0 << 9) | (1 << 5) | 1};
  const time_t seconds = static_cast<time_t>(unix_seconds);
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) return earliest;
  const int year = utc.tm_year + 1900;
  if (year < 1980 || year > 2107) return earliest;
  DosTime out;
  out.time = static_cast<uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2));
  out.date = static_cast<uint16_t>(((year - 1980) << 9) | ((utc.tm_mon + 1) << 5) | utc.tm_mday);
  return out;
}

Result<ZipWriter> ZipWriter::create(const std::filesystem::path& path, int64_t mtime_seconds) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return oserr::error(errno);
  return ZipWriter(fd, dos_time_utc(mtime_seconds));
}

ZipWriter::ZipWriter(ZipWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      time_(other.time_),
      offset_(other.offset_),
      entries_(std::move(other.entries_)) {}

ZipWriter::~ZipWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Status ZipWriter::write(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t written = ::write(fd_, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return oserr::error(errno);
    }
    bytes += written;
    size -= static_cast<size_t>(written);
    offset_ += static_cast<uint64_t>(written);
  }
  return {};
}

Status ZipWriter::patch_local_header(const Entry& entry) {
  std::string fields;
  put32(fields, entry.crc);
  put32(fields, static_cast<uint32_t>(entry.compressed));
  put32(fields, static_cast<uint32_t>(entry.size));
  const off_t at = static_cast<off_t>(entry.offset) + kLocalChecksumOffset;
  ssize_t written = ::pwrite(fd_, fields.data(), fields.size(), at);
  if (written < 0) return oserr::error(errno);
  if (static_cast<size_t>(written) != fields.size()) return oserr::error(EIO);
  return {};
}

Status ZipWriter::add_file(std::string_view name, const std::filesystem::path& source) {
  if (fd_ < 0) return fail("the ZIP archive is already finished");
  if (entries_.size() >= kMaxEntries || offset_ > kPlainZipLimit || name.size() > 0xFFFF) return fail(kLargeFileText);
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return oserr::error(errno);
  FdCloser close_in(in);

  Entry entry;
  entry.name = std::string(name);
  entry.offset = offset_;
  std::string header;
  put32(header, kLocalHeaderSignature);
  put16(header, kVersionNeeded);
  put16(header, kUtf8NamesFlag);
  put16(header, kDeflate);
  put16(header, time_.time);
  put16(header, time_.date);
  put32(header, 0);  // checksum and sizes: patched once the data is written
  put32(header, 0);
  put32(header, 0);
  put16(header, static_cast<uint16_t>(name.size()));
  put16(header, 0);
  header.append(name);
  TRY(write(header.data(), header.size()));

  Deflater deflater;
  TRY(deflater.start());
  z_stream& stream = deflater.stream();
  std::vector<unsigned char> input(kBlockBytes);
  std::vector<unsigned char> output(kBlockBytes);
  uLong crc = crc32(0L, Z_NULL, 0);
  bool done = false;
  while (!done) {
    const size_t n = TRY(read_some(in, input.data(), input.size()));
    entry.size += n;
    if (entry.size >= kPlainZipLimit) return fail(kLargeFileText);
    crc = crc32(crc, input.data(), static_cast<uInt>(n));
    stream.next_in = input.data();
    stream.avail_in = static_cast<uInt>(n);
    const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = output.data();
      stream.avail_out = static_cast<uInt>(output.size());
      const int code = deflate(&stream, flush);
      if (code == Z_STREAM_ERROR) return zlib_error(stream, code);
      const size_t produced = output.size() - stream.avail_out;
      TRY(write(output.data(), produced));
      entry.compressed += produced;
      done = code == Z_STREAM_END;
    } while (stream.avail_out == 0 && !done);
  }
  if (entry.compressed >= kPlainZipLimit || offset_ > kPlainZipLimit) return fail(kLargeFileText);
  entry.crc = static_cast<uint32_t>(crc);
  TRY(patch_local_header(entry));
  entries_.push_back(std::move(entry));
  return {};
}

Status ZipWriter::finish() {
  if (fd_ < 0) return fail("the ZIP archive is already finished");
  const uint64_t directory_offset = offset_;
  std::string directory;
  for (const Entry& entry : entries_) {
    put32(directory, kCentralHeaderSignature);
    put16(directory, kVersionMadeBy);
    put16(directory, kVersionNeeded);
    put16(directory, kUtf8NamesFlag);
    put16(directory, kDeflate);
    put16(directory, time_.time);
    put16(directory, time_.date);
    put32(directory, entry.crc);
    put32(directory, static_cast<uint32_t>(entry.compressed));
    put32(directory, static_cast<uint32_t>(entry.size));
    put16(directory, static_cast<uint16_t>(entry.name.size()));
    put16(directory, 0);  // extra field
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, kRegularFile0644);
    put32(directory, static_cast<uint32_t>(entry.offset));
    directory.append(entry.name);
  }
  if (directory_offset + directory.size() > kPlainZipLimit) return fail(kLargeFileText);
  std::string end;
  put32(end, kEndSignature);
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<uint16_t>(entries_.size()));
  put16(end, static_cast<uint16_t>(entries_.size()));
  put32(end, static_cast<uint32_t>(directory.size()));
  put32(end, static_cast<uint32_t>(directory_offset));
  put16(end, 0);
  TRY(write(directory.data(), directory.size()));
  TRY(write(end.data(), end.size()));
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return oserr::error(errno);
  return {};
}

}  // namespace knowledge::exports
