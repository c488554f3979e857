// The restricted shell built-in: allow-list, guards, run and report.
#include "skills/builtins/shell_command.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "app/generation_registry.h"
#include "i18n/catalogue.h"
#include "platform/disk_reserve.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "skills/builtins/args.h"
#include "skills/builtins/curl_targets.h"
#include "skills/builtins/shell_guards.h"
#include "skills/builtins/shell_options.h"
#include "skills/builtins/workspace.h"
#include "skills/command_runner.h"
#include "skills/confined_run.h"

namespace skills::builtins {

namespace {

namespace fs = std::filesystem;

Error plain_error(bool is_zh, std::string_view key) { return fail(std::string(i18n::lookup(is_zh, key))); }

bool is_allowed(std::string_view command) {
  return std::find(kAllowedShellCommands.begin(), kAllowedShellCommands.end(), command) !=
         kAllowedShellCommands.end();
}

Error not_allowed_error(const std::string& command, bool is_zh) {
  std::string allowed;
  for (std::string_view name : kAllowedShellCommands) {
    if (!allowed.empty()) allowed += ", ";
    allowed += name;
  }
  std::string text = i18n::format_with_text(is_zh, "skills.shell.notAllowed", "allowed", allowed);
  return fail(i18n::replace_placeholder(text, "{command}", command));
}

// The folder "cwd" names below the root (the root when blank), resolved as
// a file tool's path is; the command starts in its real path.
Result<WorkingFolder> working_folder(const json& arguments, const WorkspaceRoot& root, bool is_zh) {
  std::string cwd_text = optional_text(arguments, "cwd", "");
  if (cwd_text.empty()) return WorkingFolder{root, std::string(), root.path};
  WorkspaceEntry entry = TRY(open_existing_path(cwd_text, root, is_zh));
  if (!S_ISDIR(entry.info.st_mode)) return plain_error(is_zh, "skills.shell.cwdDir");
  return WorkingFolder{root, std::move(entry.relative), std::move(entry.path)};
}

Status check_arguments(const std::string& command, const std::vector<std::string>& arguments,
                       const WorkingFolder& cwd, bool is_zh) {
  if (command == "curl") {
    TRY(check_curl_search_engine(arguments, is_zh));
    TRY(check_curl_output_options(arguments, cwd, is_zh));
  }
  TRY(check_program_options(command, arguments, is_zh));
  for (const std::string& argument : arguments) TRY(check_shell_argument(argument, cwd, is_zh));
  return {};
}

std::string joined(const std::vector<std::string>& arguments) {
  std::string line;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) line += ' ';
    line += arguments[i];
  }
  return line;
}

std::string exit_code_text(const process::ExitStatus& status) {
  if (status.code) return std::to_string(*status.code);
  return "signal";
}

// The variables through which programs take a proxy: the run sets its own
// checking proxy in them for curl; nothing of the program's own reaches a
// tool.
constexpr std::string_view kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                                "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY",
                                                "ftp_proxy",  "FTP_PROXY"};

// Runs the checked command, confined by the kernel to the workspace (the
// guards above are only the first line). Output is drained while it runs,
// so a command that prints more than a pipe holds still ends; each stream
// keeps the runner's byte limit. curl alone gets the network, and only
// through the run's checking proxy, which resolves and checks every address
// itself (the addresses were checked here too, so a refusal reads clearly)
// and goes on through the user's own proxy where one is set. Every other
// program gets no socket at all.
Result<std::string> run_checked(const std::string& command, const std::vector<std::string>& arguments,
                                const WorkingFolder& cwd, std::chrono::seconds timeout,
                                const BuiltinCall& call) {
  execution::Reach reach;
  reach.workspace = execution::Reach::Folder{cwd.root.fd.get(), cwd.root.path};
  process::Command child;
  child.argv.push_back(command);
  for (std::string_view name : kProxyVariables) child.env.emplace_back(std::string(name), std::nullopt);
  if (command == "curl") {
    // Nothing but the arguments and the run's proxy may steer curl: no
    // configuration file (-q only counts first), which could name another
    // proxy or connect elsewhere. Only web addresses: curl would otherwise
    // read any local file through file: and speak a dozen other protocols;
    // no globs, so an address or a file name means just itself. The report
    // shows the command as the model sent it.
    child.argv.insert(child.argv.end(), {"-q", "--proto", "=http,https", "--proto-redir", "=http,https", "--globoff"});
    reach.network = execution::Reach::Network::PublicKnownClient;
  }
  child.argv.insert(child.argv.end(), arguments.begin(), arguments.end());
  child.cwd = cwd.path;
  auto confined = TRY(execution::ConfinedRun::prepare(child, reach, call.isZh));

  process::RunOptions options;  // no input: standard input is /dev/null
  options.timeout = timeout;
  options.max_output_bytes = execution::kMaxStreamBytes;
  std::optional<std::string> check_error;
  options.cancelled = [&call, &check_error] {
    auto cancelled = chat::stream::check_cancelled(call.requestId);
    if (cancelled.ok()) return cancelled.value();
    check_error = cancelled.error();
    return true;
  };

  const disk_reserve::Snapshot disk_before = disk_reserve::before_run();
  auto ran = process::run(child, options);
  if (!ran.ok()) {
    // The program the shell was to run, where the run could not be given
    // the user's copy, is named with why.
    auto withheld = confined.withheld_note(std::nullopt, call.isZh, true);
    return fail(withheld ? ran.error() + "\n" + *withheld : ran.error());
  }
  process::Output done = ran.take_value();
  // On a full disk holding the data folder the reserve goes back at once,
  // so the user's next message can be stored; the command's own report
  // stands, with a notice that says whether it filled the disk.
  const std::optional<std::string> disk = execution::disk_notice(disk_reserve::after_run(disk_before), call.isZh);
  const std::optional<std::string> settled = confined.settle(call.isZh);
  if (check_error) return fail(*check_error);
  if (done.cancelled) return plain_error(call.isZh, "chat.cancelled");
  if (done.timed_out) {
    return fail(execution::with_notice(i18n::format_with_int(call.isZh, "skills.shell.timeout", "seconds", timeout.count()), disk));
  }
  if (auto capped = execution::cap_text(done.cap_reached, call.isZh)) return fail(execution::with_notice(*capped, disk));
  const std::string stderr_text = execution::stream_text(done.stderr_bytes, done.stderr_truncated, call.isZh);
  std::string report = shell_report(command, arguments, cwd.path, exit_code_text(done.status),
                                    execution::stream_text(done.stdout_bytes, done.stdout_truncated, call.isZh),
                                    stderr_text, call.isZh);
  if (!done.status.success()) {
    for (const auto& note : confined.failure_notes(done.status, stderr_text, cwd.root.path, call.isZh)) {
      report += "\n" + note;
    }
  } else if (auto withheld = confined.withheld_note(std::nullopt, call.isZh)) {
    report += "\n" + *withheld;
  }
  if (settled) report += "\n" + *settled;
  return execution::with_notice(std::move(report), disk);
}

}  // namespace

std::string shell_report(std::string_view command, const std::vector<std::string>& arguments, const fs::path& cwd,
                         std::string_view exit_code, std::string_view stdout_text, std::string_view stderr_text,
                         bool is_zh) {
  auto label = [is_zh](std::string_view key) { return std::string(i18n::lookup(is_zh, key)) + ": "; };
  return label("skills.shell.command") + std::string(command) + " " + joined(arguments) + "\n" +
         label("skills.shell.cwd") + paths::display(cwd) + "\n" + label("skills.shell.exitCode") +
         std::string(exit_code) + "\nstdout:\n" + execution::shown_stream(std::string(stdout_text), is_zh) +
         "\nstderr:\n" + execution::shown_stream(std::string(stderr_text), is_zh);
}

Result<std::string> run_shell_command_within(const BuiltinCall& call, std::chrono::seconds timeout) {
  std::string command = TRY(required_text(call.arguments, "command", call.isZh));
  if (!is_allowed(command)) return not_allowed_error(command, call.isZh);
  WorkspaceRoot root = TRY(open_workspace_root(call.workspaceDir, call.isZh));
  std::vector<std::string> arguments = TRY(read_shell_args(call.arguments, call.isZh));
  WorkingFolder cwd = TRY(working_folder(call.arguments, root, call.isZh));
  TRY(check_arguments(command, arguments, cwd, call.isZh));
  // The proxy checks every address again when curl connects; checking here
  // first answers an internal address in words the model can act on.
  if (command == "curl") TRY(check_curl_addresses(curl_addresses(arguments), call.isZh));
  return run_checked(command, arguments, cwd, timeout, call);
}

Result<std::string> run_shell_command(const BuiltinCall& call) { return run_shell_command_within(call, kShellTimeout); }

}  // namespace skills::builtins
