// The two outside scripts behind the deck tools and how they are spoken to:
// one compact JSON object (sorted keys) on standard input, a working folder
// chosen by the caller (the deck tools give the run's private folder, never
// the workspace), and one result object as the last non-blank line of
// standard output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace skills::builtins {

/// The scripts' places under the project folder (project_root.h).
inline constexpr std::string_view kPptxToolsScript = "scripts/skills/pptx_tools.mjs";
inline constexpr std::string_view kTemplateFillScript = "scripts/skills/pptx_template_fill.py";

/// The machine's font cache: a program that draws text and cannot read it
/// builds one anew on every start.
inline constexpr const char* kFontCache = "/var/cache/fontconfig";

/// How long one script may run; tests pass a shorter limit.
inline constexpr uint64_t kPresentationScriptTimeoutSeconds = 120;

/// Reads a script's answer: the last line of `output` that is not blank
/// (one "\r" before its "\n" dropped) must be one object with a boolean `ok`
/// and optional string `message` and `error` (null counts as absent, a
/// repeated key is an error). `ok` true answers `message` or
/// "skills.presentation.scriptSuccess"; `ok` false fails with `error` or
/// "skills.presentation.scriptFailed". No such line fails with
/// "skills.presentation.noScriptResult"; a line that is no such object with
/// "skills.presentation.invalidScriptResult: <reader's text>\n<whole output>".
Result<std::string> parse_tool_script_result(std::string_view output, bool is_zh);

/// Runs "node <project>/scripts/skills/pptx_tools.mjs" in `working_dir` with
/// `payload`, confined (skills/confined_run.h): it and what it starts (the
/// browser that prints a PDF) read only the scripts' folder, `working_dir`
/// and the system, write only `working_dir` and a temporary folder of the
/// run's own, and have no network, in either confinement mode; where the
/// kernel cannot confine it, it does not run ("skills.confinementUnavailable").
/// Fails with "skills.presentation.pptxScriptMissing" when the
/// script is not there, the runner's texts (start, exit status, time-out,
/// cancellation through `request_id`) or those of parse_tool_script_result.
Result<std::string> run_presentation_script(const json& payload, const std::filesystem::path& working_dir,
                                            const std::string& request_id, bool is_zh,
                                            uint64_t timeout_seconds = kPresentationScriptTimeoutSeconds);

/// The same for "<python> <project>/scripts/skills/pptx_template_fill.py",
/// python3 or else python (python3 when neither answers, so the start failure
/// names it); "skills.presentation.templateScriptMissing" when the script is
/// not there.
Result<std::string> run_template_fill_script(const json& payload, const std::filesystem::path& working_dir,
                                             const std::string& request_id, bool is_zh,
                                             uint64_t timeout_seconds = kPresentationScriptTimeoutSeconds);

}  // namespace skills::builtins
