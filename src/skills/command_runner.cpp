// Running one outside program to completion for a tool.
#include "skills/command_runner.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "app/generation_registry.h"
#include "i18n/catalogue.h"
#include "platform/disk_reserve.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/text.h"
#include "sandbox/confinement.h"
#include "sandbox/run_cgroup.h"
#include "skills/run_temp_dir.h"

namespace skills::execution {

std::string stream_text(const std::string& bytes, bool truncated, bool is_zh) {
  std::string text = text::to_valid_utf8(bytes);
  if (truncated) text += is_zh ? "\n...输出已截断..." : "\n...output truncated...";
  return text;
}

std::string shown_stream(const std::string& text, bool is_zh) {
  if (text::is_blank(text)) return std::string(i18n::lookup(is_zh, "skills.empty"));
  return text;
}

std::optional<std::string> cap_text(process::RunCap cap, bool is_zh) {
  if (cap == process::RunCap::Processes) {
    return i18n::format_with_int(is_zh, "skills.runCapProcesses", "count",
                                 static_cast<int64_t>(confinement::kMaxProcesses));
  }
  if (cap == process::RunCap::Tasks) {
    return i18n::format_with_int(is_zh, "skills.runCapTasks", "count", static_cast<int64_t>(confinement::kMaxTasks));
  }
  if (cap == process::RunCap::Memory) {
    return i18n::format_with_int(is_zh, "skills.runCapMemory", "count",
                                 static_cast<int64_t>(run_cgroup::memory_bound(confinement::kMaxRunMemoryBytes) >> 20));
  }
  if (cap == process::RunCap::KernelMemory) {
    return i18n::format_with_int(is_zh, "skills.runCapKernel", "count",
                                 static_cast<int64_t>(confinement::kMaxRunSocketBytes >> 20));
  }
  return std::nullopt;
}

std::optional<std::string> disk_notice(const disk_reserve::AfterRun& disk, bool is_zh) {
  if (!disk.full) return std::nullopt;
  std::string notice(i18n::lookup(is_zh, disk.filled_by_run ? "skills.diskFilledByRun" : "skills.diskFullAlready"));
  if (disk.reserve_released) notice += (is_zh ? "" : " ") + std::string(i18n::lookup(is_zh, "skills.diskReserveUsed"));
  return notice;
}

std::string with_notice(std::string text, const std::optional<std::string>& notice) {
  if (notice) text += "\n\n" + *notice;
  return text;
}

namespace {

std::string joined(const std::vector<std::string>& arguments) {
  std::string line;
  for (const auto& argument : arguments) {
    if (!line.empty()) line += ' ';
    line += argument;
  }
  return line;
}

std::string exit_text(const process::ExitStatus& status) {
  if (status.code) return std::to_string(*status.code);
  return "signal";
}

std::string failure_text(const std::string& program, const std::vector<std::string>& arguments,
                         const process::ExitStatus& status, const CommandOutput& output, bool is_zh) {
  std::string head = is_zh ? "命令执行失败：" : "Command failed: ";
  std::string code_label = is_zh ? "\n退出码：" : "\nExit code: ";
  return head + program + " " + joined(arguments) + code_label + exit_text(status) + "\nstdout:\n" +
         shown_stream(output.stdoutText, is_zh) + "\nstderr:\n" + shown_stream(output.stderrText, is_zh);
}

std::string timeout_text(uint64_t seconds, const std::string& program, bool is_zh) {
  if (is_zh) return "命令执行超时（" + std::to_string(seconds) + " 秒）：" + program;
  return "Command timed out (" + std::to_string(seconds) + " seconds): " + program;
}

// Said beside a failure when the program did not take all of its input.
std::string input_text(int error, bool is_zh) {
  if (is_zh) return "程序没有读完它的输入：它先关闭了输入或已结束（" + oserr::text(error) + "）";
  return "The program did not take all of its input: it closed its input or ended first (" + oserr::text(error) + ")";
}

// Milliseconds for process::run, where zero would mean "no time-out": zero
// seconds ends the run as soon as any time has passed, and a huge value
// saturates.
std::chrono::milliseconds timeout_ms(uint64_t seconds) {
  constexpr uint64_t kMaxSeconds = static_cast<uint64_t>(INT64_MAX / 1000);
  if (seconds == 0) return std::chrono::milliseconds(1);
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(seconds, kMaxSeconds)) * 1000);
}

}  // namespace

Result<CommandOutput> run_command(const std::string& program, const std::vector<std::string>& arguments,
                                  const std::filesystem::path& working_dir, std::string_view input,
                                  uint64_t timeout_seconds, const std::optional<std::string>& request_id,
                                  bool is_zh, const std::optional<Reach>& confine) {
  process::Command command;
  command.argv.push_back(program);
  command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
  command.cwd = working_dir;
  std::optional<ConfinedRun> confined;
  std::optional<RunTempDir> temp_dir;
  if (confine) {
    confined.emplace(TRY(ConfinedRun::prepare(command, *confine, is_zh)));
  } else if (auto made = RunTempDir::make_for(command); made.ok()) {
    temp_dir.emplace(made.take_value());
  }  // else the program keeps the system's temporary folder

  process::RunOptions options;
  options.stdin_text = std::string(input);  // an empty input closes standard input at once
  options.timeout = timeout_ms(timeout_seconds);
  options.max_output_bytes = kMaxStreamBytes;
  std::optional<std::string> check_error;
  if (request_id) {
    options.cancelled = [&request_id, &check_error] {
      auto cancelled = chat::stream::check_cancelled(*request_id);
      if (cancelled.ok()) return cancelled.value();
      check_error = cancelled.error();
      return true;
    };
  }

  const disk_reserve::Snapshot disk_before = disk_reserve::before_run();
  auto run = process::run(command, options);
  // Looked at before anything else is written: on a full disk holding the
  // data folder the reserve is given back at once. The run's own answer
  // stands either way; the notice says whether it is to blame.
  const std::optional<std::string> disk = disk_notice(disk_reserve::after_run(disk_before), is_zh);
  // Whatever the run's end, the repositories it made run nothing on the
  // user's git from now on.
  const std::string settled = confined ? confined->settle(is_zh).value_or("") : "";
  auto fail = [&settled](std::string text) { return ::fail(settled.empty() ? text : text + "\n" + settled); };
  if (confined && confine->proxy_connections != nullptr) *confine->proxy_connections = confined->proxy_connections();
  if (confined && confine->proxy_refusals != nullptr) *confine->proxy_refusals = confined->proxy_refusals();
  if (!run.ok()) {
    std::string text = (is_zh ? "启动命令失败：" : "Failed to start command: ") + program + " " + run.error();
    if (auto withheld = confined ? confined->withheld_note(std::nullopt, is_zh, true) : std::nullopt) {
      text += "\n" + *withheld;
    }
    return fail(std::move(text));
  }
  const process::Output& done = run.value();
  if (check_error) return fail(*check_error);
  if (done.cancelled) return fail(std::string(i18n::lookup(is_zh, "chat.cancelled")));
  if (done.timed_out) return fail(with_notice(timeout_text(timeout_seconds, program, is_zh), disk));
  if (auto capped = cap_text(done.cap_reached, is_zh)) return fail(with_notice(*capped, disk));

  CommandOutput output{stream_text(done.stdout_bytes, done.stdout_truncated, is_zh),
                       stream_text(done.stderr_bytes, done.stderr_truncated, is_zh), disk, settled};
  // A program may end without reading its input, as the reader of a shell
  // pipeline may: its own end and output are the answer, and the input it
  // left is said beside a failure, never in place of what it printed.
  if (done.status.success()) {
    // A program of the user's the run was not given, whose namesake
    // answered in its place: the output is not the one the user's own
    // would have given.
    if (auto withheld = confined ? confined->withheld_note(std::nullopt, is_zh) : std::nullopt) {
      output.note += (output.note.empty() ? "" : "\n\n") + *withheld;
    }
    return output;
  }
  std::string failure = failure_text(program, arguments, done.status, output, is_zh);
  if (done.input_error) failure += "\n" + input_text(*done.input_error, is_zh);
  if (confined) {
    const std::string said = output.stdoutText + "\n" + output.stderrText;
    const std::filesystem::path workspace = confine->workspace ? confine->workspace->path : std::filesystem::path();
    for (const auto& note : confined->failure_notes(done.status, said, workspace, is_zh)) failure += "\n" + note;
  }
  return fail(with_notice(std::move(failure), disk));
}

}  // namespace skills::execution
