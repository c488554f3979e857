#include "opener/opener.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/env.h"

namespace {

namespace fs = std::filesystem;

TEST(Opener, OnlyWebAndContactAddressesAreOpenable) {
  struct Case {
    const char* url;
    bool openable;
  };
  const Case cases[] = {
      {"https://example.com/docs?q=1#x", true},
      {"http://127.0.0.1:8080/", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"mailto:someone@example.com", true},
      {"tel:+44-20-7946-0000", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"app://veltrin/index.html", false},
      {"ftp://example.com/", false},
      {"/usr/bin/evil", false},
      {"--help", false},
      {"-https://example.com", false},
      {"https:example.com", false},        // no host
      {"https:///etc/passwd", false},      // empty host
      {"https://", false},
      {"mailto:", false},
      {" https://example.com", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n--version", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener::is_openable_url(c.url), c.openable) << c.url;
}

class OpenerLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("opener-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    record_ = dir_ / "opened.txt";
    fs::path script = dir_ / "bin" / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << record_.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    env::set_for_testing("PATH", (dir_ / "bin").string());
  }
  void TearDown() override {
    env::clear_testing_overrides();
    fs::remove_all(dir_);
  }

  /// The recorded calls, once `lines` of them are there (bounded wait: the
  /// opener is never waited for, so the record appears a little later).
  std::string recorded(size_t lines) const {
    for (int attempt = 0; attempt < 500; ++attempt) {
      std::ifstream in(record_);
      std::stringstream text;
      text << in.rdbuf();
      std::string content = text.str();
      if (static_cast<size_t>(std::count(content.begin(), content.end(), '\n')) >= lines) return content;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "(nothing recorded)";
  }

  fs::path dir_;
  fs::path record_;
};

TEST_F(OpenerLaunch, StartsTheOpenerWithTheAddressAsItsOnlyArgument) {
  ASSERT_TRUE(opener::open_url("https://example.com/a?b=c&d=e").ok());
  EXPECT_EQ(recorded(1), "1|https://example.com/a?b=c&d=e\n");
}

TEST_F(OpenerLaunch, RefusedAddressesStartNothing) {
  auto refused = opener::open_url("file:///etc/passwd");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "refusing to open: file:///etc/passwd");
  // A later accepted call is the only one on record.
  ASSERT_TRUE(opener::open_url("tel:123").ok());
  EXPECT_EQ(recorded(1), "1|tel:123\n");
}

TEST_F(OpenerLaunch, RevealsAFolderByItsAbsolutePath) {
  fs::create_directories(dir_ / "-folder");
  fs::path previous = fs::current_path();
  fs::current_path(dir_);
  auto revealed = opener::reveal_folder("-folder");  // would read as an option if passed as it is
  fs::current_path(previous);
  ASSERT_TRUE(revealed.ok()) << revealed.error();
  EXPECT_EQ(recorded(1), "1|" + (dir_ / "-folder").string() + "\n");
  EXPECT_FALSE(opener::reveal_folder(dir_ / "missing").ok());
  EXPECT_FALSE(opener::reveal_folder(record_).ok());  // a file is not a folder
}

}  // namespace
