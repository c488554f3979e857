// Running one outside program to completion for a tool: script skills,
// presentation scripts, preview exports, browser automation and the weather
// tool. Built on process::run, so the program starts from an argument list
// (never a shell) in its own process group, both output streams are drained
// while it runs, and a time-out or a cancelled generation kills the group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/disk_reserve.h"
#include "platform/process.h"
#include "platform/result.h"
#include "skills/confined_run.h"

namespace skills::execution {

/// Raw bytes kept per output stream; more is cut and marked.
inline constexpr size_t kMaxStreamBytes = 20480;

/// A finished program's output: each stream's first kMaxStreamBytes bytes as
/// UTF-8 (invalid sequences as U+FFFD), followed by "\n...output
/// truncated..." (Chinese "\n...输出已截断...") when the stream was longer.
/// Untrimmed.
struct CommandOutput {
  std::string stdoutText;
  std::string stderrText;
  /// disk_notice's words when the data folder's disk was full at the end of
  /// the run; a caller that answers with the output adds it.
  std::optional<std::string> diskNotice;
  /// What the program says after a confined run besides the program's
  /// output (ConfinedRun::settle: the repositories it made were settled;
  /// ConfinedRun::withheld_note: a program of the user's it was not given
  /// had a namesake answer for it); "" when nothing.
  std::string note;
};

/// A kept stream as text: its bytes as UTF-8 (invalid sequences as U+FFFD),
/// followed by the truncation note when `truncated`.
std::string stream_text(const std::string& bytes, bool truncated, bool is_zh);

/// `text` itself, or the catalogue text "skills.empty" when it is blank.
std::string shown_stream(const std::string& text, bool is_zh);

/// Why a confined run was ended for passing a cap, in words
/// ("skills.runCapProcesses", "skills.runCapTasks"); none when it was not.
std::optional<std::string> cap_text(process::RunCap cap, bool is_zh);

/// What a run's answer adds when the data folder's disk was full at its
/// end: whether the run filled it or found it full ("skills.diskFilledByRun",
/// "skills.diskFullAlready"), and that the reserve was given back when it
/// was ("skills.diskReserveUsed"). None when the disk has room.
std::optional<std::string> disk_notice(const disk_reserve::AfterRun& disk, bool is_zh);

/// `text`, followed by a blank line and `notice` when there is one.
std::string with_notice(std::string text, const std::optional<std::string>& notice);

/// Starts `program` (a name looked up in PATH, or a path) with `arguments`
/// in `working_dir`, writes `input` to its standard input and closes it,
/// and waits for the exit. While it runs, more than `timeout_seconds` since
/// the start, or a cancellation mark on `request_id` (looked at about every
/// 50 ms, only when an id is given), kills it. The output of an exit with
/// status 0, or one error text (zh when `is_zh`):
///   "Failed to start command: <program> <system error>";
///   "Command timed out (<n> seconds): <program>";
///   cap_text's words for a confined run ended for passing a cap;
///   the catalogue text "chat.cancelled"; the cancellation check's own error;
///   "Command failed: <program> <arguments joined by spaces>\nExit code: <code
///   or signal>\nstdout:\n<text>\nstderr:\n<text>" for any other end, a blank
///   stream shown as the catalogue text "skills.empty".
/// A program that closes its input or ends before taking all of it is
/// stopped (process::run), and its own end is the answer all the same: an
/// exit with status 0 gives its output; a failure's text ends with a line
/// saying the input was not all taken, with the system's error text.
/// A full disk holding the data folder changes none of this: the output
/// carries disk_notice's words, and a failure's text ends with them.
/// Its temporary files go to a folder of the run's own, removed when the run
/// ends (run_temp_dir.h); where none can be made, to the system's.
/// With `confine`, the program runs confined by the kernel to that reach
/// (confined_run.h) and does not run at all where it cannot be confined;
/// that failure is ConfinedRun::prepare's text. Once it has ended, what
/// ConfinedRun::settle says goes on a line of its own after a failure's
/// text, or into CommandOutput::note.
Result<CommandOutput> run_command(const std::string& program, const std::vector<std::string>& arguments,
                                  const std::filesystem::path& working_dir, std::string_view input,
                                  uint64_t timeout_seconds, const std::optional<std::string>& request_id, bool is_zh,
                                  const std::optional<Reach>& confine = std::nullopt);

}  // namespace skills::execution
