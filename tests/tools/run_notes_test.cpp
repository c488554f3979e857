// The sentences a failed run's answer gets when it met a limit of the run
// or something this machine's sandbox keeps from runs, and the user's git
// identity as a run receives it.
#include "skills/run_notes.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "platform/process.h"
#include "skills/git_identity.h"

namespace {

using skills::execution::RunSetting;

TEST(RunNotes, EachLimitAndRefusalIsNamedWhereTheRunMetIt) {
  struct Case {
    const char* what;
    RunSetting setting;
    process::ExitStatus status;
    std::string output;
    std::string said;  // a piece of the one note expected; empty: none
  };
  const RunSetting own{true, 7, 0};
  const RunSetting fallback{false, 7, 0};
  const std::vector<Case> cases = {
      {"ended by the file-size signal", own, {std::nullopt, SIGXFSZ}, "", "64 GiB"},
      {"a shell's child ended by it", own, {128 + SIGXFSZ, std::nullopt}, "File size limit exceeded", "64 GiB"},
      {"processor time, where limited", {true, 7, 30}, {std::nullopt, SIGXCPU}, "", "30 seconds"},
      {"processor time signal without a limit", own, {std::nullopt, SIGXCPU}, "", ""},
      {"memory", own, {1, std::nullopt}, "MemoryError", "MiB"},
      {"tasks", own, {1, std::nullopt}, "fork: Resource temporarily unavailable", "1024"},
      {"/tmp without namespaces", fallback, {1, std::nullopt}, "sh: /tmp/x: Permission denied", "$TMPDIR"},
      {"/tmp in a root of its own", own, {1, std::nullopt}, "sh: /tmp/x: Permission denied", ""},
      {"terminal", fallback, {1, std::nullopt}, "script: failed to create pseudo-terminal: Permission denied",
       "pseudo-terminal"},
      {"own /proc of a child", fallback, {1, std::nullopt}, "Error: EACCES: permission denied, uv_resident_set_memory",
       "/proc"},
      {"rename on ABI 1", {false, 1, 0}, {1, std::nullopt}, "mv: Invalid cross-device link", "ABI 1"},
      {"rename on ABI 1 in a root of its own", {true, 1, 0}, {1, std::nullopt}, "Invalid cross-device link", ""},
      {"truncation on ABI 2", {false, 2, 0}, {1, std::nullopt}, "truncate: cannot open 'a': Permission denied",
       "ABI 2"},
      {"a plain failure", fallback, {1, std::nullopt}, "SyntaxError: invalid syntax", ""},
  };
  for (const auto& c : cases) {
    const auto notes = skills::execution::run_notes(c.setting, c.status, c.output, false);
    if (c.said.empty()) {
      EXPECT_TRUE(notes.empty()) << c.what << ": " << (notes.empty() ? "" : notes.front());
      continue;
    }
    ASSERT_EQ(notes.size(), 1U) << c.what;
    EXPECT_NE(notes.front().find(c.said), std::string::npos) << c.what << ": " << notes.front();
    EXPECT_FALSE(skills::execution::run_notes(c.setting, c.status, c.output, true).empty()) << c.what;
  }
}

TEST(GitIdentity, NameAndAddressAreReadAsGitReadsThem) {
  struct Case {
    const char* text;
    std::optional<std::string> name;
    std::optional<std::string> email;
  };
  const std::vector<Case> cases = {
      {"[user]\n\tname = Ada Lovelace\n\temail = ada@example.org\n", "Ada Lovelace", "ada@example.org"},
      {"[User]\nName = \"Ada  Lovelace\" # the first\nemail=ada@example.org ; old\n", "Ada  Lovelace",
       "ada@example.org"},
      {"[user]\nname = first\n[core]\nname = not a user's\n[user]\nname = last\n", "last", std::nullopt},
      {"[user \"work\"]\nname = a subsection\n", std::nullopt, std::nullopt},
      {"[core]\n\teditor = vi\n", std::nullopt, std::nullopt},
      {"[user] name = on the header line\n", "on the header line", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto identity = skills::execution::parse_git_identity(c.text);
    EXPECT_EQ(identity.name, c.name) << c.text;
    EXPECT_EQ(identity.email, c.email) << c.text;
  }
}

}  // namespace
