// Starting a presentation script and reading its one result line.
#include "skills/builtins/presentation_script.h"

#include <fcntl.h>

#include <system_error>
#include <vector>

#include "i18n/catalogue.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/text.h"
#include "skills/builtins/find_program.h"
#include "skills/builtins/messages.h"
#include "skills/builtins/project_root.h"
#include "skills/command_runner.h"

namespace skills::builtins {

namespace {

namespace fs = std::filesystem;

std::string lookup(bool is_zh, std::string_view key) { return std::string(i18n::lookup(is_zh, key)); }

// The last line that is not blank, or none.
std::optional<std::string_view> last_non_blank_line(std::string_view output) {
  while (!output.empty()) {
    size_t start = output.rfind('\n', output.size() - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = output.substr(start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::is_blank(line)) return line;
    output = output.substr(0, start == 0 ? 0 : start - 1);
  }
  return std::nullopt;
}

struct ToolScriptResult {
  bool ok = false;
  std::optional<std::string> message;
  std::optional<std::string> error;
};

Result<ToolScriptResult> read_result_line(std::string_view line) {
  json value = TRY(jsonx::parse_unique_keys(line));
  TRY(jsonx::require_object(value, "ToolScriptResult"));
  ToolScriptResult result;
  result.ok = TRY(jsonx::require_bool(value, "ok"));
  result.message = TRY(jsonx::optional_string(value, "message"));
  result.error = TRY(jsonx::optional_string(value, "error"));
  return result;
}

// What a script and the browser it starts may reach: the scripts' own
// folder and the system to read, the working folder (the deck's private
// folder) to read and write, and no network. The deck is the model's: its
// pictures and style sheets may name any file or address, and neither the
// script nor the browser printing it must fetch one. Chromium ends at once
// when it cannot make its single-instance socket, so the run may make Unix
// stream sockets, but connect with none.
execution::Reach script_reach(const fs::path& script, int working_fd, const fs::path& working_dir) {
  execution::Reach reach;
  reach.workspace = execution::Reach::Folder{working_fd, working_dir};
  reach.readable = {script.parent_path(), kFontCache, "/etc/chromium", "/etc/chromium.d"};
  reach.network = execution::Reach::Network::ListeningUnixStreams;
  return reach;
}

Result<std::string> run_script(const std::string& program, const fs::path& script, const json& payload,
                               const fs::path& working_dir, const std::string& request_id, bool is_zh,
                               uint64_t timeout_seconds) {
  std::string input = jsonx::dump(jsonx::sorted(payload));
  // Held before the rules are laid, so the rule lands on this folder
  // whatever its name leads to by then.
  process::UniqueFd working(::open(working_dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!working.valid()) return fail(oserr::text(errno));
  const execution::Reach reach = script_reach(script, working.get(), working_dir);
  auto output = TRY(execution::run_command(program, {script.native()}, working_dir, input, timeout_seconds,
                                           request_id, is_zh, reach));
  return parse_tool_script_result(output.stdoutText, is_zh);
}

// Whether `program` lies where every confined run can read it.
bool in_system_folder(const fs::path& program) {
  for (std::string_view folder : {"/usr/", "/bin/", "/sbin/", "/lib/", "/lib64/", "/opt/"}) {
    if (program.native().starts_with(folder)) return true;
  }
  return false;
}

// A fresh install has no scripts yet: the compiled-in copy is written the
// first time it is needed. Failing that, the missing-script answer names
// the place, which says more than a write error would.
bool script_exists(const fs::path& script) {
  (void)provide_embedded_file(script, script.filename().native());
  std::error_code error;
  return fs::exists(script, error);
}

}  // namespace

Result<std::string> parse_tool_script_result(std::string_view output, bool is_zh) {
  auto line = last_non_blank_line(output);
  if (!line) return fail(lookup(is_zh, "skills.presentation.noScriptResult"));
  auto result = read_result_line(*line);
  if (!result.ok()) {
    return fail(lookup(is_zh, "skills.presentation.invalidScriptResult") + ": " + result.error() + "\n" +
                std::string(output));
  }
  if (result->ok) return result->message.value_or(lookup(is_zh, "skills.presentation.scriptSuccess"));
  return fail(result->error.value_or(lookup(is_zh, "skills.presentation.scriptFailed")));
}

Result<std::string> run_presentation_script(const json& payload, const fs::path& working_dir,
                                            const std::string& request_id, bool is_zh, uint64_t timeout_seconds) {
  fs::path script = project_root() / std::string(kPptxToolsScript);
  if (!script_exists(script)) return fail(path_message(is_zh, "skills.presentation.pptxScriptMissing", "path", script));
  return run_script("node", script, payload, working_dir, request_id, is_zh, timeout_seconds);
}

Result<std::string> run_template_fill_script(const json& payload, const fs::path& working_dir,
                                             const std::string& request_id, bool is_zh, uint64_t timeout_seconds) {
  fs::path script = project_root() / std::string(kTemplateFillScript);
  if (!script_exists(script)) {
    return fail(path_message(is_zh, "skills.presentation.templateScriptMissing", "path", script));
  }
  std::string python = find_program({"python3", "python"}).value_or("python3");
  // One found outside the system folders is started by its own path: the
  // run can read the interpreter's installation but not a folder of the
  // search path (~/bin) that only links to it.
  if (auto found = process::find_program(python); found.ok() && !in_system_folder(*found)) {
    std::error_code error;
    fs::path real = fs::canonical(*found, error);
    if (!error) python = real.native();
  }
  return run_script(python, script, payload, working_dir, request_id, is_zh, timeout_seconds);
}

}  // namespace skills::builtins
