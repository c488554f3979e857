// AES-256-GCM sealing under the per-install master key file, and the
// process-wide cache of loaded stores.
#include "platform/secret_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/paths.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace secrets {

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
/// Binds every sealed value to this format, so text sealed for another
/// purpose under the same key does not open here.
constexpr std::string_view kAssociatedData = "veltrin secret v1";
constexpr std::string_view kMaskBullets = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
                                          "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
/// Keys shorter than this are shown as bullets only.
constexpr size_t kMaskRevealMinChars = 16;
constexpr size_t kMaskTailChars = 4;

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

std::string base64_encode(const std::vector<unsigned char>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(written));
  return out;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(3 * text.size() / 4);
  int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<size_t>(written) - padding);
  return out;
}

std::string hex_encode(const unsigned char* bytes, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

bool hex_decode(std::string_view text, unsigned char* out, size_t size) {
  if (text.size() != size * 2) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < size; ++i) {
    int high = nibble(text[2 * i]);
    int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}

std::string errno_text(std::string_view action, const std::filesystem::path& path) {
  return std::string(action) + " " + paths::display(path) + ": " + std::strerror(errno);
}

/// Reads the key file; nullopt when it does not exist.
Result<std::optional<std::string>> read_key_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) return std::optional<std::string>{};
  if (fd < 0) return fail(errno_text("could not open the secret key file", path));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail("the secret key file " + paths::display(path) + " is not a regular file");
  }
  // A copy restored with looser permissions is tightened rather than refused.
  if ((info.st_mode & 077) != 0) ::fchmod(fd, 0600);
  std::string content;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0 && content.size() < 4096) content.append(buffer, static_cast<size_t>(got));
  ::close(fd);
  if (got < 0) return fail(errno_text("could not read the secret key file", path));
  return std::optional<std::string>(std::move(content));
}

/// Writes a new key file next to its final name and links it into place, so
/// a concurrent creator never sees half a key and never loses a race
/// silently: the loser reads the winner's file.
Status write_new_key_file(const std::filesystem::path& path, const std::string& content) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("could not create " + paths::display(path.parent_path()) + ": " + ec.message());
  unsigned char suffix[8];
  RAND_bytes(suffix, sizeof suffix);
  std::filesystem::path temp = path;
  temp += ".tmp-" + hex_encode(suffix, sizeof suffix);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno_text("could not create the secret key file", temp));
  bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) && ::fsync(fd) == 0;
  int saved_errno = errno;
  ::close(fd);
  int linked = -1;
  if (written) {
    linked = ::link(temp.c_str(), path.c_str());
    saved_errno = errno;
  }
  ::unlink(temp.c_str());
  errno = saved_errno;
  if (!written) return fail(errno_text("could not write the secret key file", temp));
  if (linked != 0 && saved_errno != EEXIST) return fail(errno_text("could not create the secret key file", path));
  return {};
}

}  // namespace

Result<std::shared_ptr<const SecretStore>> SecretStore::create(const std::filesystem::path& key_file) {
  auto existing = TRY(read_key_file(key_file));
  if (!existing) {
    unsigned char key[kKeyBytes];
    if (RAND_bytes(key, sizeof key) != 1) return fail("could not generate a secret key");
    TRY(write_new_key_file(key_file, hex_encode(key, sizeof key) + "\n"));
    existing = TRY(read_key_file(key_file));
    if (!existing) return fail("the secret key file " + paths::display(key_file) + " vanished after creation");
  }
  std::shared_ptr<SecretStore> store(new SecretStore());
  if (!hex_decode(text::trim_view(*existing), store->key_, kKeyBytes)) {
    return fail("the secret key file " + paths::display(key_file) + " is damaged");
  }
  return std::shared_ptr<const SecretStore>(std::move(store));
}

bool SecretStore::is_sealed(std::string_view stored) { return text::starts_with(stored, kSealedPrefix); }

Result<std::string> SecretStore::seal(std::string_view plaintext) const {
  if (plaintext.empty()) return std::string();
  std::vector<unsigned char> out(kNonceBytes + plaintext.size() + kTagBytes);
  unsigned char* nonce = out.data();
  unsigned char* cipher_text = out.data() + kNonceBytes;
  unsigned char* tag = cipher_text + plaintext.size();
  if (RAND_bytes(nonce, kNonceBytes) != 1) return fail("could not generate a nonce");

  Cipher ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_, nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                              static_cast<int>(kAssociatedData.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), cipher_text, &length, reinterpret_cast<const unsigned char*>(plaintext.data()),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), cipher_text + length, &length) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) == 1;
  if (!ok) return fail("could not seal a secret");
  return std::string(kSealedPrefix) + base64_encode(out);
}

Result<std::string> SecretStore::open(std::string_view stored) const {
  if (!is_sealed(stored)) return std::string(stored);
  auto bytes = base64_decode(stored.substr(kSealedPrefix.size()));
  if (!bytes || bytes->size() < kNonceBytes + kTagBytes) return fail("a stored secret is damaged");
  size_t cipher_size = bytes->size() - kNonceBytes - kTagBytes;
  const unsigned char* nonce = bytes->data();
  const unsigned char* cipher_text = nonce + kNonceBytes;
  std::vector<unsigned char> tag(cipher_text + cipher_size, cipher_text + cipher_size + kTagBytes);
  std::string plaintext(cipher_size, '\0');
  auto* plain = reinterpret_cast<unsigned char*>(plaintext.data());

  Cipher ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_, nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                              static_cast<int>(kAssociatedData.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain, &length, cipher_text, static_cast<int>(cipher_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain + length, &length) == 1;
  if (!ok) return fail("a stored secret could not be opened with this installation's secret key");
  return plaintext;
}

std::array<unsigned char, 32> SecretStore::derive_key(std::string_view purpose) const {
  std::array<unsigned char, 32> derived{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_, static_cast<int>(kKeyBytes), reinterpret_cast<const unsigned char*>(purpose.data()),
       purpose.size(), derived.data(), &length);
  return derived;
}

namespace {

std::mutex loaded_mutex;
std::map<std::filesystem::path, std::shared_ptr<const SecretStore>> loaded_stores;

}  // namespace

void forget_loaded_stores_for_testing() {
  std::lock_guard lock(loaded_mutex);
  loaded_stores.clear();
}

Result<std::shared_ptr<const SecretStore>> for_data_dir(const std::filesystem::path& data_dir) {
  std::filesystem::path key_file = data_dir / kKeyFileName;
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(key_file, ec);
  if (ec) canonical = key_file;
  std::lock_guard lock(loaded_mutex);
  if (auto found = loaded_stores.find(canonical); found != loaded_stores.end()) return found->second;
  auto store = TRY(SecretStore::create(key_file));
  loaded_stores.emplace(canonical, store);
  return store;
}

Result<std::shared_ptr<const SecretStore>> for_connection(const sqlite::Connection& connection) {
  const char* file = connection.is_open() ? sqlite3_db_filename(connection.handle(), "main") : nullptr;
  if (file == nullptr || *file == '\0') return fail("secrets need a database file");
  return for_data_dir(std::filesystem::path(file).parent_path());
}

std::string mask(std::string_view plaintext) {
  if (plaintext.empty()) return {};
  std::string shown(kMaskBullets);
  size_t chars = text::char_count(plaintext);
  if (chars >= kMaskRevealMinChars) shown += plaintext.substr(text::byte_offset_of_char(plaintext, chars - kMaskTailChars));
  return shown;
}

bool is_mask_of(std::string_view shown, std::string_view plaintext) {
  return !plaintext.empty() && shown == mask(plaintext);
}

}  // namespace secrets
