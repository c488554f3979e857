// The restricted shell built-in: one of six allowed programs, started
// directly (never through a shell) inside the session's workspace folder and
// confined by the kernel to it, with a time limit and the chat request's
// cancellation.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "skills/builtins/dispatch.h"

namespace skills::builtins {

/// The programs the model may run, in the order its refusal lists them.
inline constexpr std::array<std::string_view, 6> kAllowedShellCommands = {"curl", "pwd", "ls", "cat", "rg", "find"};

/// How long a command may run before its process group is killed.
inline constexpr std::chrono::seconds kShellTimeout{10};

/// The report of a finished command: "Command: <command> <args joined by
/// spaces>", "Working directory: <cwd>", "Exit code: <code or signal>", then
/// "stdout:" and "stderr:" each followed by its text ("(empty)" when blank).
std::string shell_report(std::string_view command, const std::vector<std::string>& arguments,
                         const std::filesystem::path& cwd, std::string_view exit_code, std::string_view stdout_text,
                         std::string_view stderr_text, bool is_zh);

/// The built-in with its time limit given (tests shorten it). Reads
/// "command" (one allowed name, trimmed, exact case), "args" (strings, used
/// as sent) and "cwd" (relative folder in the workspace, default its root),
/// runs every guard of shell_guards.h, checks curl's addresses
/// (curl_targets.h) and only then starts the program, confined by the kernel
/// to the workspace (confined_run.h). A non-zero exit is still a report.
/// Fails with the first guard's text, "skills.confinementUnavailable" where
/// the kernel cannot confine it (nothing runs), the OS error text of a
/// failed start, "skills.shell.timeout" or "chat.cancelled" (the running
/// program's group killed), or the cancellation check's error.
Result<std::string> run_shell_command_within(const BuiltinCall& call, std::chrono::seconds timeout);

/// The built-in as the dispatcher runs it: run_shell_command_within with
/// kShellTimeout.
Result<std::string> run_shell_command(const BuiltinCall& call);

}  // namespace skills::builtins
