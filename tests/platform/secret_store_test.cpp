#include "platform/secret_store.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sqlite.h"

namespace {

namespace fs = std::filesystem;

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "veltrin-secrets-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path); }
};

std::shared_ptr<const secrets::SecretStore> store_at(const fs::path& key_file) {
  auto store = secrets::SecretStore::create(key_file);
  EXPECT_TRUE(store.ok()) << store.error();
  return store.value();
}

TEST(SecretStore, SealedTextHidesThePlaintextAndOpensBack) {
  TempFolder dir;
  auto store = store_at(dir.path / "secret.key");
  const std::string key = "sk-live-1234567890abcdef";

  auto first = store->seal(key);
  auto second = store->seal(key);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(secrets::SecretStore::is_sealed(*first));
  EXPECT_EQ(first->find("1234567890"), std::string::npos);
  EXPECT_NE(*first, *second) << "every seal uses a fresh nonce";
  EXPECT_EQ(store->open(*first).value(), key);
  EXPECT_EQ(store->open(*second).value(), key);

  EXPECT_EQ(store->seal("").value(), "");
  EXPECT_EQ(store->open("").value(), "");
  EXPECT_EQ(store->open("sk-legacy-clear").value(), "sk-legacy-clear");
}

TEST(SecretStore, KeyFileIsPrivateAndReusedAndOtherKeysCannotOpen) {
  TempFolder dir;
  fs::path key_file = dir.path / "nested" / "secret.key";
  auto sealed = store_at(key_file)->seal("token-value").value();

  struct stat info {};
  ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(store_at(key_file)->open(sealed).value(), "token-value");

  auto foreign = store_at(dir.path / "other.key")->open(sealed);
  EXPECT_FALSE(foreign.ok());

  std::string tampered = sealed;
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(store_at(key_file)->open(tampered).ok());
  EXPECT_FALSE(store_at(key_file)->open(std::string(secrets::kSealedPrefix) + "@@@@").ok());
}

TEST(SecretStore, ADamagedKeyFileIsRefusedAndLeftAlone) {
  TempFolder dir;
  fs::path key_file = dir.path / "secret.key";
  std::ofstream(key_file) << "not a key\n";
  auto store = secrets::SecretStore::create(key_file);
  ASSERT_FALSE(store.ok());
  EXPECT_NE(store.error().find("damaged"), std::string::npos);
  std::ifstream in(key_file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "not a key\n");
}

TEST(SecretStore, ConcurrentFirstUseAgreesOnOneKey) {
  TempFolder dir;
  fs::path key_file = dir.path / "secret.key";
  std::vector<std::shared_ptr<const secrets::SecretStore>> stores(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < stores.size(); ++i) {
    threads.emplace_back([&, i] {
      auto made = secrets::SecretStore::create(key_file);
      if (made.ok()) stores[i] = made.value();
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(stores[0]);
  auto sealed = stores[0]->seal("shared").value();
  for (const auto& store : stores) {
    ASSERT_TRUE(store);
    EXPECT_EQ(store->open(sealed).value(), "shared");
  }
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path)) ++files;
  EXPECT_EQ(files, 1u) << "no temporary files left behind";
}

TEST(SecretStore, ConnectionFindsTheKeyBesideItsDatabase) {
  TempFolder dir;
  auto db = sqlite::Connection::open((dir.path / "app.db").string());
  ASSERT_TRUE(db.ok());
  auto store = secrets::for_connection(*db);
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_TRUE(fs::exists(dir.path / secrets::kKeyFileName));
  EXPECT_EQ(secrets::for_data_dir(dir.path).value(), store.value());

  auto memory = sqlite::Connection::open(":memory:");
  ASSERT_TRUE(memory.ok());
  EXPECT_FALSE(secrets::for_connection(*memory).ok());
}

TEST(SecretStore, MaskShowsOnlyTheTailOfLongKeys) {
  const std::string bullets = "••••••••";
  struct Case {
    std::string plaintext;
    std::string shown;
  };
  std::vector<Case> cases = {
      {"", ""},
      {"short-key", bullets},
      {"sk-0123456789abcdef", bullets + "cdef"},
      {"密钥密钥密钥密钥密钥密钥密钥密钥尾巴", bullets + "密钥尾巴"},  // counted in characters, not bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secrets::mask(c.plaintext), c.shown) << c.plaintext;
  }
  EXPECT_TRUE(secrets::is_mask_of(bullets + "cdef", "sk-0123456789abcdef"));
  EXPECT_FALSE(secrets::is_mask_of("sk-0123456789abcdef", "sk-0123456789abcdef"));
  EXPECT_FALSE(secrets::is_mask_of("", ""));
}

}  // namespace
