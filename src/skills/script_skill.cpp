// External script skills: checks, input, the child run and its answer.
#include "skills/script_skill.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "i18n/catalogue.h"
#include "logs/log.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "skills/builtins/workspace.h"
#include "skills/command_runner.h"
#include "skills/confined_run.h"
#include "skills/direct_connection_signs.h"

namespace skills::execution {

namespace {

std::string skill_text(bool is_zh, const std::string& name, std::string_view zh_rest, std::string_view en_rest) {
  if (is_zh) return "技能 " + name + " " + std::string(zh_rest);
  return "Skill " + name + " " + std::string(en_rest);
}

bool is_plain_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// What a finished script answers: its output, else its error output, else a
// note that it said nothing.
std::string answer_of(const CommandOutput& output, bool is_zh) {
  std::string out = text::trim(output.stdoutText);
  if (!out.empty()) return out;
  std::string err = text::trim(output.stderrText);
  if (!err.empty()) return "stderr:\n" + err;
  return is_zh ? "(外部技能执行完成，但没有输出。)" : "(External skill completed with no output.)";
}

// The folder a script may write in: the session's workspace when it has one
// that exists, held open (its kernel rule is laid on that descriptor). A
// stored folder the workspace rules refuse (a link on its path now, the
// data folder) stops the run.
Result<std::optional<builtins::WorkspaceRoot>> writable_workspace(const std::optional<std::string>& workspace_dir,
                                                                 bool is_zh) {
  if (!workspace_dir || text::is_blank(*workspace_dir)) return std::optional<builtins::WorkspaceRoot>();
  // Only whether there is one is asked by name; what is used is opened from
  // "/" by the rules.
  std::error_code error;
  const std::string folder = text::trim(*workspace_dir);
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, error))) {
    return std::optional<builtins::WorkspaceRoot>();
  }
  auto root = builtins::open_workspace_root(workspace_dir, is_zh);
  if (!root.ok() && !std::filesystem::is_directory(folder, error)) return std::optional<builtins::WorkspaceRoot>();
  return std::optional<builtins::WorkspaceRoot>(TRY(std::move(root)));
}

}  // namespace

std::optional<std::string> script_program(const std::optional<std::string>& runtime) {
  if (!runtime || *runtime == "node") return "node";
  if (*runtime == "python") return "python3";
  return std::nullopt;
}

std::string script_input(const SkillRecord& skill, const json& arguments,
                         const std::optional<std::string>& workspace_dir) {
  sorted_json input;
  input["arguments"] = jsonx::sorted(arguments);
  input["skill"] = {{"id", skill.id},
                    {"installPath", skill.installPath.value_or("")},
                    {"name", skill.name},
                    {"permissionLevel", skill.permissionLevel}};
  input["workspaceDir"] = workspace_dir ? sorted_json(*workspace_dir) : sorted_json(nullptr);
  return jsonx::dump(input);
}

Result<std::string> run_script_skill(const SkillRecord& skill, const json& arguments,
                                     const std::optional<std::string>& workspace_dir, const std::string& request_id,
                                     bool is_zh, uint64_t timeout_seconds) {
  if (!skill.installPath) return fail(skill_text(is_zh, skill.name, "缺少 installPath", "is missing installPath."));
  if (!skill.entry) return fail(skill_text(is_zh, skill.name, "缺少 entry", "is missing entry."));
  std::filesystem::path install_dir(*skill.installPath);
  std::filesystem::path script = install_dir / *skill.entry;
  if (!is_plain_file(script)) {
    std::string shown = paths::display(script);
    return fail(skill_text(is_zh, skill.name, "找不到入口文件：" + shown, "could not find entry file: " + shown));
  }
  auto program = script_program(skill.runtime);
  if (!program) {
    return fail(skill_text(is_zh, skill.name, "的 runtime 不受支持：" + *skill.runtime,
                           "has an unsupported runtime: " + *skill.runtime));
  }
  // The package's own folder is readable even inside the data folder; the
  // rest of the data folder stays closed to it. The network only when its
  // manifest declares it, and then public addresses only.
  Reach reach;
  std::optional<builtins::WorkspaceRoot> workspace = TRY(writable_workspace(workspace_dir, is_zh));
  if (workspace) reach.workspace = Reach::Folder{workspace->fd.get(), workspace->path};
  reach.readable = {install_dir};
  if (declares_network(skill)) reach.network = Reach::Network::Public;
  std::string input = script_input(skill, arguments, workspace_dir);
  // A skill that declared the network and got none is told why, so its
  // failed requests are not taken for the site's fault.
  std::string note;
  size_t proxy_connections = 0;
  std::vector<std::string> refusals;
  if (reach.network == Reach::Network::Public && !network_can_be_held()) {
    note = "\n\n" + std::string(i18n::lookup(is_zh, "skills.networkWithheld"));
  } else if (reach.network == Reach::Network::Public) {
    reach.proxy_connections = &proxy_connections;
    reach.proxy_refusals = &refusals;
  }
  auto output = run_command(*program, {script.native()}, install_dir, input, timeout_seconds, request_id, is_zh,
                            reach);
  // A failed run that declared the network, never asked its proxy and
  // failed with a connection or lookup error went around the proxy, which
  // reaches nothing: say so, rather than leave the user a connection error.
  // A run that failed for its own reasons before any request gets its own
  // text alone; the proxy has nothing to do with it.
  if (!output.ok() && reach.proxy_connections != nullptr && proxy_connections == 0 &&
      shows_direct_connection(output.error())) {
    note = "\n\n" + std::string(i18n::lookup(is_zh, "skills.networkNotThroughProxy"));
  }
  // What the proxy turned down goes to the log in any case. A skill that
  // succeeded answers with its output alone, whatever it made of the
  // refusal; a failed one is told in words, since a client that shows a
  // refusal as a bare status or a stack trace leaves the user no reason.
  if (!refusals.empty()) {
    std::string joined;
    for (const std::string& refusal : refusals) joined += (joined.empty() ? "" : " ") + refusal;
    logs::info("skills", "the checking proxy of skill " + skill.name + " turned down: " + joined);
    if (!output.ok()) note += "\n\n" + i18n::format_with_text(is_zh, "skills.proxyRefused", "refusals", joined);
  }
  if (!output.ok()) return fail(output.error() + note);
  if (!output.value().note.empty()) note += "\n\n" + output.value().note;
  return with_notice(answer_of(output.value(), is_zh) + note, output->diskNotice);
}

}  // namespace skills::execution
