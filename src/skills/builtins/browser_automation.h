// The browser_automation built-in: "open_external" hands the address to the
// desktop opener; every other action runs the Node.js worker (a headless
// Chromium through the browser library) once and reports what it saw.
#pragma once

#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/result.h"
#include "skills/builtins/browser_request.h"
#include "skills/builtins/dispatch.h"
#include "skills/builtins/workspace.h"

namespace skills::builtins {

/// Runs one browser_automation call. "open_external" hands the desktop
/// opener only an address that passes the outbound rule (external_address.h)
/// and fails with its refusal otherwise. Fails with the argument texts of
/// read_browser_request, the screenshot target's texts, "skills.browser.
/// nodeMissing" naming the project folder, the worker script's write error,
/// the runner's texts (start failure, exit, time-out, cancellation) or the
/// report's (unparseable answer, the worker's own message).
Result<std::string> run_browser_automation(const BuiltinCall& call);

/// The same with the runner's time limit taken from `limits`.
Result<std::string> run_browser_automation_within(const BuiltinCall& call, const BrowserRunLimits& limits);

/// Where a screenshot goes: the workspace held open and the file in it.
struct ScreenshotTarget {
  WorkspaceRoot root;
  WriteTarget file;
};

/// The screenshot file inside the workspace: the trimmed `outputPath`, or a
/// new "browser-screenshots/screenshot-<now ms>.png"; ".png" is added to a
/// name without an extension. Fails with the workspace and write-target texts,
/// with "skills.browser.screenshotExists" when something is there and
/// `overwrite` is not true, and, when it may be replaced, with the
/// write-check texts (no link, no folder). The browser writes into a private
/// folder; the image is copied from there to this file after the run.
Result<ScreenshotTarget> resolve_screenshot_path(const json& arguments, const std::optional<std::string>& workspace_dir,
                                                 bool is_zh);

}  // namespace skills::builtins
