#include "opener/opener.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/recording_opener.h"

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
  RecordingOpener opener_;
};

TEST_F(OpenerLaunch, StartsTheOpenerWithTheAddressAsItsOnlyArgument) {
  ASSERT_TRUE(opener::open_url("https://example.com/a?b=c&d=e").ok());
  EXPECT_EQ(opener_.calls(1), std::vector<std::string>{"1|https://example.com/a?b=c&d=e"});
}

TEST_F(OpenerLaunch, RefusedAddressesStartNothing) {
  auto refused = opener::open_url("file:///etc/passwd");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "refusing to open: file:///etc/passwd");
  // A later accepted call is the only one on record.
  ASSERT_TRUE(opener::open_url("tel:123").ok());
  EXPECT_EQ(opener_.calls(1), std::vector<std::string>{"1|tel:123"});
}

TEST_F(OpenerLaunch, RevealsAFolderByItsAbsolutePath) {
  fs::path dir = fs::temp_directory_path() / ("opener-reveal-" + std::to_string(::getpid()));
  fs::create_directories(dir / "-folder");
  std::ofstream(dir / "file.txt") << "x";
  fs::path previous = fs::current_path();
  fs::current_path(dir);
  auto revealed = opener::reveal_folder("-folder");  // would read as an option if passed as it is
  fs::current_path(previous);
  ASSERT_TRUE(revealed.ok()) << revealed.error();
  EXPECT_EQ(opener_.calls(1), std::vector<std::string>{"1|" + (dir / "-folder").string()});
  EXPECT_FALSE(opener::reveal_folder(dir / "missing").ok());
  EXPECT_FALSE(opener::reveal_folder(dir / "file.txt").ok());  // a file is not a folder
  fs::remove_all(dir);
}

TEST_F(OpenerLaunch, AMissingOpenerIsAnError) {
  opener_.remove_program();
  EXPECT_FALSE(opener::open_url("https://example.com/").ok());
}

}  // namespace
