/*
 * Runs real programs through run_command and checks what comes back: both output streams on
 * success, or one composed message on failure. The cases cover output limits, standard input, the
 * working directory, start errors, time-outs, temporary files and cancellation. Tests that stop a
 * program early have it write a pid file first, which proves it was running, and then poll until
 * its uniquely marked sleep is gone. Cancellation also needs a registered request id, which is
 * passed to the run and cancelled from a second thread.
 */
#include "skills/command_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/generation_registry.h"
#include "platform/text.h"
#include "support/sleepers.h"
#include "tools_fixture.h"

namespace {

using skills::execution::run_command;
using namespace tools_test;

// Long enough never to end a run that should finish by itself.
constexpr uint64_t kGenerous = 60;

// For tests where only the script matters: it runs in the root folder, with the long time limit
// and no request id, so cancellation plays no part.
Result<skills::execution::CommandOutput> sh(const std::string& script, bool is_zh = false,
                                            std::string_view input = {}) {
  return run_command("/bin/sh", {"-c", script}, "/", input, kGenerous, std::nullopt, is_zh);
}

TEST(CommandRunner, StreamsAreCutAtTheByteLimitAndMarked) {
  struct Case {
    const char* name;
    std::string script;
    std::string expected;
  };
  const std::string a20479(20479, 'a');
  // The limit counts raw bytes, before the text is repaired. In the third case 20479 letters leave
  // room for one byte of a two-byte character; the second byte is cut off and the lone first one
  // becomes the three-byte replacement character. The returned text can therefore be longer than
  // 20480 bytes even without the marker.
  const std::vector<Case> cases = {
      {"exactly the limit", "head -c 20480 /dev/zero | tr '\\0' a", std::string(20480, 'a')},
      {"one byte over", "head -c 20481 /dev/zero | tr '\\0' a", std::string(20480, 'a') + "\n...output truncated..."},
      {"a character across the limit", "head -c 20479 /dev/zero | tr '\\0' a; printf '\\303\\251'",
       a20479 + "\xEF\xBF\xBD" + "\n...output truncated..."},
      // Far beyond what a pipe holds: the runner drains while the program
      // writes, so the program still finishes.
      {"a megabyte", "head -c 1000000 /dev/zero | tr '\\0' a", std::string(20480, 'a') + "\n...output truncated..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script runs twice, first to standard output and then, through the redirected group, to
    // standard error. Each stream has to get its own full limit; a shared one would leave the
    // second stream short.
    auto out = sh("{ " + c.script + "; } ; { " + c.script + "; } >&2");
    ASSERT_TRUE(out.ok()) << out.error().substr(0, 300);
    EXPECT_EQ(out->stdoutText, c.expected);
    EXPECT_EQ(out->stderrText, c.expected);
  }
  auto zh = sh("head -c 20481 /dev/zero | tr '\\0' a", true);
  ASSERT_TRUE(zh.ok());
  EXPECT_EQ(zh->stdoutText, std::string(20480, 'a') + "\n...输出已截断...");
}

TEST(CommandRunner, SuccessKeepsBothStreamsUntrimmedAndPassesTheInput) {
  // cat returns the input on standard output, so one run shows that the input arrives intact and
  // that neither stream loses its outer blanks or newlines.
  auto out = sh("cat; printf '  warn \\n' >&2", false, "  {\"x\":1}\n");
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->stdoutText, "  {\"x\":1}\n");
  EXPECT_EQ(out->stderrText, "  warn \n");

  // An empty input closes standard input at once: cat ends instead of
  // waiting for the time-out.
  auto empty = run_command("cat", {}, "/", "", kGenerous, std::nullopt, false);
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty->stdoutText, "");
}

TEST(CommandRunner, RunsInTheWorkingDirectory) {
  Scratch dir;
  // The program is given by bare name and has to be found on the search path. The newline that pwd
  // prints is kept, hence the one added below.
  auto out = run_command("pwd", {}, dir.path(), "", kGenerous, std::nullopt, false);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->stdoutText, dir.path().string() + "\n");
}

TEST(CommandRunner, FailureTextNamesProgramArgumentsExitAndBothStreams) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool is_zh;
    std::string expected;
  };
  // A stream with visible text goes in as it is: " out \n" brings its own newline and the message
  // adds another, which leaves an empty line. A stream of blanks only shows as empty. A program
  // ended by a signal has no exit code, so the word "signal" takes its place. The argument "a b"
  // reads like two arguments in the joined text.
  const std::vector<Case> cases = {
      {"exit 3, silent", {"-c", "exit 3"}, false,
       "Command failed: /bin/sh -c exit 3\nExit code: 3\nstdout:\n(empty)\nstderr:\n(empty)"},
      {"exit 3, silent, zh", {"-c", "exit 3"}, true,
       "命令执行失败：/bin/sh -c exit 3\n退出码：3\nstdout:\n(空)\nstderr:\n(空)"},
      {"streams go in untrimmed; blanks count as empty",
       {"-c", "printf ' out \\n'; printf ' \\n' >&2; exit 1"},
       false,
       "Command failed: /bin/sh -c printf ' out \\n'; printf ' \\n' >&2; exit 1\nExit code: 1\nstdout:\n out \n"
       "\nstderr:\n(empty)"},
      {"ended by a signal", {"-c", "kill -TERM $$"}, false,
       "Command failed: /bin/sh -c kill -TERM $$\nExit code: signal\nstdout:\n(empty)\nstderr:\n(empty)"},
      {"arguments are joined without quoting", {"-c", "exit 1", "a b"}, false,
       "Command failed: /bin/sh -c exit 1 a b\nExit code: 1\nstdout:\n(empty)\nstderr:\n(empty)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run_command("/bin/sh", c.arguments, "/", "", kGenerous, std::nullopt, c.is_zh);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), c.expected);
  }
}

TEST(CommandRunner, StartFailuresNameTheProgramAndTheSystemError) {
  // The argument "x" is passed but does not appear in the message: a start failure names only the
  // program, unlike a failed exit.
  auto missing = run_command("veltrin-no-such-program", {"x"}, "/", "", kGenerous, std::nullopt, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Failed to start command: veltrin-no-such-program No such file or directory (os error 2)");

  auto zh = run_command("veltrin-no-such-program", {}, "/", "", kGenerous, std::nullopt, true);
  ASSERT_FALSE(zh.ok());
  EXPECT_EQ(zh.error(), "启动命令失败：veltrin-no-such-program No such file or directory (os error 2)");

  // Here the program exists and the folder does not. The system error is the same, and the message
  // still names the program, not the folder.
  auto no_dir = run_command("/bin/sh", {"-c", "true"}, "/veltrin-no-such-dir", "", kGenerous, std::nullopt, false);
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error(), "Failed to start command: /bin/sh No such file or directory (os error 2)");
}

TEST(CommandRunner, AProgramThatLeavesItsInputAnswersWithItsOwnEnd) {
  // More than a pipe holds, so the write is still going when the program
  // closes its input: its own status and output are the answer, as for the
  // reader of a shell pipeline, and a failure says the input was left.
  const std::string input(1 << 20, 'x');
  Scratch dir;
  auto pid_file = dir.path() / "reader.pid";
  // The sleep argument doubles as a marker by which this test's own sleeping process is looked up
  // later.
  const std::string sleep = support::unique_sleep();
  const std::string left =
      "The program did not take all of its input: it closed its input or ended first (Broken pipe (os error 32))";
  struct Case {
    const char* name;
    std::string script;
    bool succeeds;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"exits without reading, successfully", "echo done; exit 0", true, {"done"}},
      {"exits without reading, failing", "echo why >&2; exit 1", false, {"Exit code: 1", "why", left}},
      // Closes its input and keeps running: stopped at once, not at the time-out.
      {"closes its input and goes on", "echo $$ > '" + pid_file.string() + "'; exec 0<&-; sleep " + sleep, false,
       {"Exit code: signal", left}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = sh(c.script, false, input);
    ASSERT_EQ(out.ok(), c.succeeds) << (out.ok() ? out->stdoutText : out.error());
    // The expected parts are searched in whichever text the run produced, the output on success or
    // the message on failure.
    const std::string said = out.ok() ? out->stdoutText : out.error();
    for (const auto& part : c.said) EXPECT_NE(said.find(part), std::string::npos) << part << " in " << said;
  }
  // The script writes this file before it closes its input. Without this check, finding no sleeper
  // could simply mean the script never got that far.
  ASSERT_TRUE(wait_for_pid(pid_file));
  EXPECT_TRUE(eventually([&] { return support::sleeping(sleep) == 0; }));
  // Ends a sleeper that survived, so a failed expectation leaves no process behind for later
  // tests.
  support::end_sleeping(sleep);

  // A program that reads all it is given is not touched by the rule.
  auto whole = sh("wc -c", false, input);
  // Some versions of wc pad the count with blanks, so it is trimmed before the comparison.
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(text::trim(whole->stdoutText), std::to_string(input.size()));
}

TEST(CommandRunner, TimeOutKillsTheWholeProcessGroup) {
  Scratch dir;
  auto pid_file = dir.path() / "sleeper.pid";
  // The program waits on a grandchild; both must be gone after the time-out.
  const std::string sleep = support::unique_sleep();
  // The shell puts the sleep in the background, records its pid and waits. Killing only the shell
  // would leave the sleep running as an orphan, which the check below would find.
  std::string script = "sleep " + sleep + " & echo $! > '" + pid_file.string() + "'; wait";
  for (bool is_zh : {false, true}) {
    SCOPED_TRACE(is_zh);
    // Otherwise the second round could take the pid file of the first as proof that its own
    // program had started.
    std::filesystem::remove(pid_file);
    auto out = run_command("/bin/sh", {"-c", script}, "/", "", 1, std::nullopt, is_zh);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), is_zh ? "命令执行超时（1 秒）：/bin/sh" : "Command timed out (1 seconds): /bin/sh");
    ASSERT_TRUE(wait_for_pid(pid_file));
    EXPECT_TRUE(eventually([&] { return support::sleeping(sleep) == 0; }));
    support::end_sleeping(sleep);
  }
}

// A killed program cannot clean up after itself: its temporary files go to
// a folder of the run's own, gone once the run ended, however it ended.
TEST(CommandRunner, TemporaryFilesGoWithTheRun) {
  Scratch dir;
  const auto seen = dir.path() / "tmpdir.txt";
  // printf writes the path without a newline, so the file's content can be used as a path
  // directly. The scratch file makes the folder non-empty, so removing it has to include its
  // contents.
  const std::string write_temp = "printf %s \"$TMPDIR\" > '" + seen.string() + "'; echo kept > \"$TMPDIR/scratch\"";
  struct Case {
    const char* name;
    std::string script;
    uint64_t timeout_seconds;
  };
  for (const Case& run : {Case{"finished", write_temp, kGenerous}, Case{"timed out", write_temp + "; sleep 300", 1}}) {
    SCOPED_TRACE(run.name);
    std::filesystem::remove(seen);
    auto out = run_command("/bin/sh", {"-c", run.script}, "/", "", run.timeout_seconds, std::nullopt, false);
    // The time limit also tells the two cases apart: only the run with the long limit is expected
    // to succeed.
    EXPECT_EQ(out.ok(), run.timeout_seconds == kGenerous);
    // An empty path does not exist either, so without the assertion below the last check would
    // pass even if TMPDIR had never been set.
    const std::filesystem::path temp = read_file(seen);
    ASSERT_FALSE(temp.empty());
    EXPECT_NE(temp, std::filesystem::temp_directory_path());
    EXPECT_FALSE(std::filesystem::exists(temp));
  }
}

TEST(CommandRunner, CancellationStopsTheRunAndOnlyWhenAnIdIsGiven) {
  Scratch dir;
  auto pid_file = dir.path() / "sleeper.pid";
  // A fresh id keeps this request apart from any other in the process. It is registered before the
  // run starts, so the canceller has something to cancel.
  const std::string request = "req-runner-" + ids::new_uuid();
  auto registration = chat::GenerationRegistration::open(request);
  ASSERT_TRUE(registration.ok());

  // Waiting for the pid file makes the cancellation hit a program that is already running, not one
  // still being started.
  std::thread canceller([&] {
    if (wait_for_pid(pid_file)) (void)chat::cancel_generation(request);
  });
  const std::string sleep = support::unique_sleep();
  std::string script = "sleep " + sleep + " & echo $! > '" + pid_file.string() + "'; wait";
  auto out = run_command("/bin/sh", {"-c", script}, "/", "", kGenerous, request, false);
  // The join comes before the first assertion that can leave the test: destroying a thread that is
  // still joinable would terminate the whole test program.
  canceller.join();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "Generation cancelled.");
  ASSERT_TRUE(wait_for_pid(pid_file));
  EXPECT_TRUE(eventually([&] { return support::sleeping(sleep) == 0; }));
  support::end_sleeping(sleep);

  // The same request is still marked; a run without the id never looks.
  auto unwatched = run_command("/bin/sh", {"-c", "echo done"}, "/", "", kGenerous, std::nullopt, true);
  ASSERT_TRUE(unwatched.ok()) << unwatched.error();
  EXPECT_EQ(unwatched->stdoutText, "done\n");
  // The request was cancelled before this run began, and that alone must end it. Sleeping for 300
  // seconds outlasts the 60-second limit, so a missed mark would show up as the time-out message.
  auto watched = run_command("/bin/sh", {"-c", "sleep 300"}, "/", "", kGenerous, request, true);
  ASSERT_FALSE(watched.ok());
  EXPECT_EQ(watched.error(), "生成已取消");
}

}  // namespace
