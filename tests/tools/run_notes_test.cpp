// The sentences a failed run's answer gets when it met a limit of the run
// or something this machine's sandbox keeps from runs (and none where it
// did not), and the user's git identity as the settings files give it.
#include "skills/run_notes.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "platform/process.h"
#include "skills/git_identity.h"

namespace {

using skills::execution::RunSetting;

// Feeds run_notes hand-made settings, statuses and output, so no process has to hit a real limit.
// The setting matters as much as the text: the same refusal earns a note under one and none under
// another.
TEST(RunNotes, EachLimitAndRefusalIsNamedWhereTheRunMetIt) {
  struct Case {
    const char* what;
    RunSetting setting;
    // Exit code first, then the signal; each case fills one and leaves the other empty.
    process::ExitStatus status;
    std::string output;
    std::string said;  // a piece of the one note expected; empty: none
  };
  // A run in a root of its own on ABI 7; the 0 means no processor-time limit, so SIGXCPU under
  // this setting gets no note.
  const RunSetting own{true, 7, 0, {}};
  // No root of its own, so refusals in /tmp earn a note, except below the two folders listed here,
  // which the run may use.
  const RunSetting fallback{false, 7, 0, {"/tmp/veltrin-tool-1", "/tmp/ws"}};
  // Near misses stand beside the matches. A shell reports a child killed by a signal as 128 plus
  // its number, so 128 + SIGXFSZ counts as the file-size limit, while git's plain 128 does not
  // stand for a signal. /var/tmp/x and /home/u/tmp/x contain /tmp/x but do not start with it, and
  // /tmp/ws/.git/index.lock lies in a listed folder. In the case that wrote /tmp/x, the refusal is
  // on another line and names another path, so it gets no note either.
  const std::vector<Case> cases = {
      {"ended by the file-size signal", own, {std::nullopt, SIGXFSZ}, "", "64 GiB"},
      {"a shell's child ended by it", own, {128 + SIGXFSZ, std::nullopt}, "File size limit exceeded", "64 GiB"},
      {"processor time, where limited", {true, 7, 30, {}}, {std::nullopt, SIGXCPU}, "", "30 seconds"},
      {"processor time signal without a limit", own, {std::nullopt, SIGXCPU}, "", ""},
      {"memory", own, {1, std::nullopt}, "MemoryError", "MiB"},
      {"tasks", own, {1, std::nullopt}, "fork: Resource temporarily unavailable", "1024"},
      {"/tmp without namespaces", fallback, {1, std::nullopt}, "sh: /tmp/x: Permission denied", "$TMPDIR"},
      {"/tmp in a root of its own", own, {1, std::nullopt}, "sh: /tmp/x: Permission denied", ""},
      {"terminal", fallback, {1, std::nullopt}, "script: failed to create pseudo-terminal: Permission denied",
       "pseudo-terminal"},
      {"own /proc of a child", fallback, {1, std::nullopt}, "Error: EACCES: permission denied, uv_resident_set_memory",
       "/proc"},
      {"rename on ABI 1", {false, 1, 0, {}}, {1, std::nullopt}, "mv: Invalid cross-device link", "ABI 1"},
      {"rename on ABI 1 in a root of its own", {true, 1, 0, {}}, {1, std::nullopt}, "Invalid cross-device link", ""},
      {"truncation on ABI 2", {false, 2, 0, {}}, {1, std::nullopt}, "truncate: cannot open 'a': Permission denied",
       "ABI 2"},
      {"/var/tmp is not /tmp", fallback, {1, std::nullopt}, "touch: cannot touch '/var/tmp/x': Permission denied",
       ""},
      {"nor is a folder named tmp at home", fallback, {1, std::nullopt},
       "cp: cannot create regular file '/home/u/tmp/x': Permission denied", ""},
      {"the run's own folder in /tmp", fallback, {1, std::nullopt},
       "open /tmp/veltrin-tool-1/x: Permission denied", ""},
      {"a refusal in a workspace that lies in /tmp", fallback, {128, std::nullopt},
       "fatal: Unable to create '/tmp/ws/.git/index.lock': Permission denied", ""},
      {"/tmp named, something else refused", fallback, {1, std::nullopt},
       "wrote /tmp/x\nerror: '.git/config': Permission denied", ""},
      {"/tmp itself", fallback, {1, std::nullopt}, "mkdir: cannot create directory '/tmp': Permission denied",
       "$TMPDIR"},
      {"threads, as Python words it", own, {1, std::nullopt}, "RuntimeError: can't start new thread", "1024"},
      {"a sanitizer's reservation", own, {1, std::nullopt},
       "==12==ERROR: AddressSanitizer failed to allocate 0x10007fff8000 (17592186077184) bytes at address "
       "7fff8000 (errno: 12)\n==12==ReserveShadowMemoryRange failed while trying to map 0x10007fff8000 bytes. "
       "Perhaps you're using ulimit -v",
       "address space"},
      {"a leak check that cannot stop the threads", fallback, {1, std::nullopt},
       "==12==LeakSanitizer has encountered a fatal error.\n==12==HINT: LeakSanitizer does not work under ptrace",
       "LeakSanitizer"},
      {"gpg without its agent", fallback, {2, std::nullopt}, "gpg: signing failed: No secret key", "gpg-agent"},
      {"gpg in a root of its own", own, {2, std::nullopt}, "gpg: signing failed: No secret key", ""},
      {"rename on ABI 2", {false, 2, 0, {}}, {1, std::nullopt},
       "npm ERR! EXDEV: cross-device link not permitted, rename", "ABI 2"},
      {"a plain failure", fallback, {1, std::nullopt}, "SyntaxError: invalid syntax", ""},
  };
  for (const auto& c : cases) {
    const auto notes = skills::execution::run_notes(c.setting, c.status, c.output, false);
    // An empty piece has to be handled apart, since find("") matches at position 0 of any note and
    // would prove nothing.
    if (c.said.empty()) {
      EXPECT_TRUE(notes.empty()) << c.what << ": " << (notes.empty() ? "" : notes.front());
      continue;
    }
    // Exactly one note, so output that resembles several limits, such as the sanitizer's failed
    // allocation, must not collect a second. The assertion also guards front() below against an
    // empty list.
    ASSERT_EQ(notes.size(), 1U) << c.what;
    EXPECT_NE(notes.front().find(c.said), std::string::npos) << c.what << ": " << notes.front();
    // With the last argument true the wording is not compared, only that the same case still
    // yields a note.
    EXPECT_FALSE(skills::execution::run_notes(c.setting, c.status, c.output, true).empty()) << c.what;
  }
}

// The parser gets the settings as text, so the cases need neither a git program nor files on disk.
TEST(GitIdentity, NameAndAddressAreReadAsGitReadsThem) {
  struct Case {
    const char* text;
    // Empty when the text sets no such key in a plain user section, which differs from a key set
    // to an empty value.
    std::optional<std::string> name;
    std::optional<std::string> email;
  };
  // Section and key names ignore case, quotes keep the double space, and # or ; after a value
  // starts a comment. When a key repeats, the last one wins: first is replaced by last, and the
  // name under [core] in between is passed over. [user "work"] is a different section from [user],
  // and a key may follow the header on its own line.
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
