// browser_automation: the checks, the opener, the screenshot target and one
// run of the worker. The browser writes a screenshot into a private folder,
// from where it is copied below the workspace root.
#include "skills/builtins/browser_automation.h"

#include <fcntl.h>
#include <sys/stat.h>


#include "i18n/catalogue.h"
#include "opener/opener.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "skills/builtins/args.h"
#include "skills/builtins/browser_worker.h"
#include "skills/builtins/external_address.h"
#include "skills/builtins/find_program.h"
#include "skills/builtins/messages.h"
#include "skills/builtins/private_folder.h"
#include "skills/builtins/project_root.h"
#include "skills/builtins/workspace.h"
#include "skills/command_runner.h"

namespace skills::builtins {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kScreenshotFolder = "browser-screenshots";

std::string lookup(bool is_zh, std::string_view key) { return std::string(i18n::lookup(is_zh, key)); }

Result<std::string> open_external(const BrowserRequest& request, bool is_zh) {
  // The desktop browser holds the user's cookies and reaches this machine:
  // the outbound rule holds before it is given anything.
  const std::string address = TRY(external_address(request.url, is_zh));
  if (auto opened = opener::open_url(address); !opened.ok()) {
    return fail((is_zh ? "打开系统浏览器失败：" : "Failed to open the system browser: ") + opened.error());
  }
  return lookup(is_zh, "skills.browser.action") + ": " + request.action + "\n" +
         lookup(is_zh, "skills.browser.currentUrl") + ": " + request.url + "\n" +
         (is_zh ? "已在系统可见浏览器中打开。此动作不会读取页面内容。"
                : "Opened in the system browser. This action does not inspect page content.");
}

// A name has an extension when a "." follows its first character.
bool has_extension(const std::string& name) { return name.size() > 1 && name.find('.', 1) != std::string::npos; }

bool something_exists(const WriteTarget& target) {
  struct stat info {};
  return ::fstatat(target.parent.get(), target.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string default_screenshot_path(const WorkspaceRoot& root) {
  // A failure shows up as the write target's own error; mkdirat makes the
  // folder itself or nothing, never through a link.
  (void)::mkdirat(root.fd.get(), std::string(kScreenshotFolder).c_str(), 0777);
  return std::string(kScreenshotFolder) + "/screenshot-" + std::to_string(util::now_ms()) + ".png";
}

// The worker's report with the screenshot (written into `folder`) copied to
// its place in the workspace; the paths in the report are the workspace's.
Result<std::string> take_screenshot(PrivateFolder& folder, Result<std::string> report, const ScreenshotTarget& target,
                                    const BuiltinCall& call) {
  if (!report.ok()) return fail(folder.shown(report.error()));
  const std::string name = paths::display(fs::path(target.file.name));
  TRY(folder.move_out(name, target.file, overwrite_flag(call.arguments), target.root, call.isZh,
                      "skills.browser.screenshotExists"));
  return folder.shown(report.take_value());
}

Result<std::string> run_worker(const BuiltinCall& call, const BrowserRequest& request,
                               const std::optional<ScreenshotTarget>& screenshot, const BrowserRunLimits& limits) {
  fs::path project = project_root();
  auto node = find_program({"node"});
  if (!node) return fail(path_message(call.isZh, "skills.browser.nodeMissing", "root", project));
  fs::path script = TRY(install_browser_worker(project));
  TRY(install_browser_library(project, call.isZh));
  std::optional<PrivateFolder> folder;
  std::optional<fs::path> output_path;
  if (screenshot) {
    folder.emplace(TRY(PrivateFolder::make(screenshot->root)));
    output_path = folder->output(paths::display(fs::path(screenshot->file.name)), screenshot->file.path);
  }
  std::string input = browser_worker_input(request, output_path, project, call.isZh);
  auto output = TRY(execution::run_command(*node, {script.native()}, project, input,
                                           browser_runner_seconds(request.timeoutMs, limits), call.requestId,
                                           call.isZh));
  auto report = browser_report(output.stdoutText, request, call.isZh);
  if (!screenshot) return report;
  return take_screenshot(*folder, std::move(report), *screenshot, call);
}

}  // namespace

Result<ScreenshotTarget> resolve_screenshot_path(const json& arguments, const std::optional<std::string>& workspace_dir,
                                                 bool is_zh) {
  WorkspaceRoot root = TRY(open_workspace_root(workspace_dir, is_zh));
  std::string relative = optional_text(arguments, "outputPath", "");
  if (relative.empty()) relative = default_screenshot_path(root);
  WriteTarget target = TRY(resolve_write_target(relative, root, is_zh));
  if (!has_extension(target.name)) target.append(".png");
  if (something_exists(target) && !overwrite_flag(arguments)) {
    return fail(lookup(is_zh, "skills.browser.screenshotExists"));
  }
  TRY(check_write_target(target, arguments, root, is_zh));
  return ScreenshotTarget{std::move(root), std::move(target)};
}

Result<std::string> run_browser_automation_within(const BuiltinCall& call, const BrowserRunLimits& limits) {
  BrowserRequest request = TRY(read_browser_request(call.arguments, call.isZh));
  if (request.action == "open_external") return open_external(request, call.isZh);
  std::optional<ScreenshotTarget> screenshot;
  if (request.action == "screenshot") screenshot = TRY(resolve_screenshot_path(call.arguments, call.workspaceDir, call.isZh));
  return run_worker(call, request, screenshot, limits);
}

Result<std::string> run_browser_automation(const BuiltinCall& call) {
  return run_browser_automation_within(call, BrowserRunLimits{});
}

}  // namespace skills::builtins
