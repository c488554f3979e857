// Standard output cut into lines: every split of the same bytes gives the
// same lines, a line past its bound is refused whether it has ended or not,
// and a long line read in small pieces is looked through once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "mcp/output_lines.h"

namespace {

using mcp::OutputLines;
using Take = OutputLines::Take;

struct Split {
  std::vector<std::string> lines;
  std::optional<std::string> rest;
  bool too_long = false;
};

/// Appends `bytes` in pieces of `size`, taking every line that completes.
Split split(std::string_view bytes, size_t size, size_t max_line) {
  OutputLines output;
  Split out;
  std::string line;
  for (size_t at = 0; at < bytes.size() && !out.too_long; at += size) {
    output.append(bytes.substr(at, size));
    for (Take taken; (taken = output.take(max_line, line)) != Take::NeedMore;) {
      if (taken == Take::TooLong) {
        out.too_long = true;
        break;
      }
      out.lines.push_back(line);
    }
  }
  if (!out.too_long) out.rest = output.take_rest();
  return out;
}

TEST(OutputLines, EverySplitGivesTheSameLinesAndTheSameRefusals) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t max_line;
    std::vector<std::string> lines;
    std::optional<std::string> rest;
    bool too_long;
  };
  const Case cases[] = {
      {"lines, an empty one and an unfinished last", "one\ntwo two\n\nlast", 8, {"one", "two two", ""}, "last", false},
      {"a line of exactly the bound", "12345678\nok\n", 8, {"12345678", "ok"}, std::nullopt, false},
      {"a finished line past the bound", "ok\n123456789\nnever\n", 8, {"ok"}, std::nullopt, true},
      {"an unfinished line past the bound", "ok\n123456789", 8, {"ok"}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    for (size_t size = 1; size <= c.bytes.size(); ++size) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(size));
      Split got = split(c.bytes, size, c.max_line);
      EXPECT_EQ(got.too_long, c.too_long);
      EXPECT_EQ(got.lines, c.lines);
      if (!c.too_long) {
        EXPECT_EQ(got.rest, c.rest);
      }
    }
  }
}

// Eight bytes at a time, as a server that writes slowly delivers them:
// searching the whole unfinished line after each piece takes minutes for
// these 16 MB, looking only at the new bytes a second or two.
TEST(OutputLines, ALongLineInSmallPiecesIsLookedThroughOnce) {
  constexpr size_t kLine = 16u << 20;
  std::atomic<bool> give_up{false};
  auto read = std::async(std::launch::async, [&]() -> std::string {
    OutputLines output;
    const std::string piece(8, 'w');
    std::string line;
    for (size_t sent = 0; sent < kLine; sent += piece.size()) {
      if (give_up) return {};
      output.append(piece);
      if (output.take(kLine, line) != Take::NeedMore) return "early";
    }
    output.append("\n");
    return output.take(kLine, line) == Take::Line ? line : "no line";
  });
  // Generous: only the rescans take this long.
  const bool finished = read.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  give_up = true;
  ASSERT_TRUE(finished) << "the line was looked through again after every piece";
  const std::string line = read.get();
  EXPECT_EQ(line.size(), kLine);
  EXPECT_EQ(line.find_first_not_of('w'), std::string::npos);
}

}  // namespace
