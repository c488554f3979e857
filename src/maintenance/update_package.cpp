// Package paths, checksum verification and opening.
#include "maintenance/update_package.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <sys/stat.h>

#include <openssl/evp.h>

#include "opener/opener.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/text.h"

namespace update {

namespace {

constexpr size_t kReadBlock = 1 << 16;

// Lets the unique_ptr in sha256_hex free the context on every return, including the failing ones.
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::string hex_of(const unsigned char* bytes, unsigned int length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte goes first: 0xaf gives "a", then "f". A SHA-256 digest of 32 bytes
    // becomes 64 lower-case characters.
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

/// Feeds the whole file to the digest, reading block by block so a large
/// package is never held in memory at once.
Status digest_file(int fd, EVP_MD_CTX* context) {
  std::string block(kReadBlock, '\0');
  for (;;) {
    ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return oserr::error(errno);
    // Zero bytes read means the end of the file; an empty file gets here at once and has a digest
    // like any other.
    if (got == 0) return {};
    if (EVP_DigestUpdate(context, block.data(), static_cast<size_t>(got)) != 1) return fail("SHA-256 failed");
  }
}

}  // namespace

std::filesystem::path updates_dir(const std::filesystem::path& data_dir) { return data_dir / "updates"; }

bool is_safe_version_text(std::string_view version) {
  // A slash would place the package in another directory, and a zero byte would cut the name short
  // where the path is passed as a C string.
  return !version.empty() && version.find('/') == std::string_view::npos &&
         version.find('\0') == std::string_view::npos;
}

// Does not check the version, so callers must run is_safe_version_text first. The text is used as
// written: "v1.2.3" and "1.2.3" name two different files.
std::filesystem::path package_path(const std::filesystem::path& data_dir, std::string_view version) {
  return updates_dir(data_dir) / ("veltrin-" + std::string(version) + ".deb");
}

std::filesystem::path partial_path(const std::filesystem::path& package) {
  std::filesystem::path partial = package;
  // Appends to the file name itself, where "/=" would add a further path component.
  partial += ".part";
  return partial;
}

bool package_exists(const std::filesystem::path& package) {
  struct stat info {};
  // Follows links and counts any failure as absent, not only a missing file.
  return ::stat(package.c_str(), &info) == 0;
}

Result<std::string> sha256_hex(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return oserr::error(errno);
  // Owns the descriptor from here on; digest_file only borrows it.
  process::UniqueFd owned(fd);
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 failed");
  TRY(digest_file(fd, context.get()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return fail("SHA-256 failed");
  return hex_of(digest, length);
}

Status verify_sha256(const std::filesystem::path& file, std::string_view expected) {
  std::string actual = TRY(sha256_hex(file));
  // Letter case and surrounding white space in the expected text do not matter; an empty one
  // cannot match. install_partial compares this exact error text to tell a mismatch from a read
  // error, so nothing may be added to it.
  if (!text::iequals_ascii(actual, text::trim_view(expected))) return fail(std::string(kChecksumMismatch));
  return {};
}

// Performs no check of its own; the caller must have verified the file.
Status open_package(const std::filesystem::path& package) { return opener::open_file(package); }

}  // namespace update
