// Helpers the fuzz targets share: AES-256-CBC encryption as the chat
// platforms do it (so the decrypt paths reach the text behind them) and a
// scratch folder for readers that take a file.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace fuzz_support {

/// `plain` padded to whole `block`s (PKCS #7) and encrypted without further padding.
inline std::string aes256_cbc_encrypt(std::string_view key, std::string_view iv, std::string plain, size_t block) {
  size_t pad = block - plain.size() % block;
  plain.append(pad, static_cast<char>(pad));
  std::string out(plain.size() + 32, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int written = 0;
  int tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &written,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + written, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(written + tail));
  return out;
}

/// A folder of this process under the temporary folder, made on first use
/// and removed when the process ends.
inline const std::filesystem::path& scratch() {
  struct Folder {
    std::filesystem::path path = std::filesystem::temp_directory_path() / ("veltrin-fuzz-" + std::to_string(getpid()));
    pid_t owner = getpid();
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() {
      std::error_code ignored;
      if (getpid() == owner) std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder;
  return folder.path;
}

}  // namespace fuzz_support
