// The deck built-ins: each checks in a fixed order and stops at the first
// failure, so the model always learns the first thing to fix.
#include "skills/builtins/presentation_tools.h"

#include <sys/stat.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "i18n/catalogue.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "skills/builtins/args.h"
#include "skills/builtins/find_program.h"
#include "skills/builtins/messages.h"
#include "skills/builtins/presentation_script.h"
#include "skills/builtins/workspace.h"
#include "skills/command_runner.h"

namespace skills::builtins {

namespace {

namespace fs = std::filesystem;

using Extensions = std::initializer_list<std::string_view>;

Error plain_error(bool is_zh, std::string_view key) { return fail(std::string(i18n::lookup(is_zh, key))); }

std::string name_of(const fs::path& path) { return path.filename().native(); }

// Fails with "skills.extensionRequired" unless the file's extension, in lower
// case, is one of `allowed`.
Status require_extension(const fs::path& path, Extensions allowed, bool is_zh) {
  auto extension = file_extension(name_of(path));
  std::string lowered = extension ? text::ascii_lower(*extension) : std::string();
  bool matches = extension && std::find(allowed.begin(), allowed.end(), lowered) != allowed.end();
  if (matches) return {};
  std::string listed;
  for (std::string_view item : allowed) {
    if (!listed.empty()) listed += ", ";
    listed += item;
  }
  return fail(i18n::format_with_text(is_zh, "skills.extensionRequired", "extensions", listed));
}

// The output file named by `outputPath`: resolved for writing, ".pptx" added
// when `add_pptx` and the name has none, then the overwrite rule.
Result<fs::path> output_target(const BuiltinCall& call, const fs::path& root, bool add_pptx) {
  std::string relative = TRY(required_text(call.arguments, "outputPath", call.isZh));
  fs::path target = TRY(resolve_write_target(relative, root, call.isZh));
  if (add_pptx && !file_extension(name_of(target))) target += ".pptx";
  TRY(check_write_target(target, call.arguments, root, call.isZh));
  return target;
}

Status require_slides(const json& arguments, std::string_view missing_key, std::string_view empty_key, bool is_zh) {
  auto slides = arguments.is_object() ? arguments.find("slides") : arguments.end();
  if (slides == arguments.end() || !slides->is_array()) return plain_error(is_zh, missing_key);
  if (slides->empty()) return plain_error(is_zh, empty_key);
  return {};
}

// The model's arguments with the action and the resolved output path set.
json script_payload(const json& arguments, std::string_view action, const fs::path& output) {
  json payload = arguments.is_object() ? arguments : json::object();
  payload["action"] = action;
  payload["outputPath"] = paths::display(output);
  return payload;
}

Result<std::string> generate_deck(const BuiltinCall& call, std::string_view action, std::string_view missing_key,
                                  std::string_view empty_key, std::optional<Extensions> allowed) {
  fs::path root = TRY(resolve_workspace_root(call.workspaceDir, call.isZh));
  fs::path output = TRY(output_target(call, root, !allowed));
  if (allowed) TRY(require_extension(output, *allowed, call.isZh));
  TRY(require_slides(call.arguments, missing_key, empty_key, call.isZh));
  return run_presentation_script(script_payload(call.arguments, action, output), root, call.requestId, call.isZh);
}

std::string preview_stem(const fs::path& input) {
  std::string stem = input.stem().native();
  if (!text::is_valid_utf8(stem)) return "presentation";
  return stem;
}

// "pdf" when `format` is absent or no text; a text must be, trimmed, exactly
// "pdf" or "png".
Result<std::string> preview_format(const json& arguments, bool is_zh) {
  if (!arguments.is_object()) return std::string("pdf");
  auto format = jsonx::get_string(arguments, "format");
  if (!format) return std::string("pdf");
  std::string trimmed = text::trim(*format);
  if (trimmed != "pdf" && trimmed != "png") return plain_error(is_zh, "skills.presentation.previewFormat");
  return trimmed;
}

std::string shown_output(const std::string& text, bool is_zh) {
  return execution::shown_stream(text::trim(text), is_zh);
}

Result<std::string> exported_report(const fs::path& expected, const execution::CommandOutput& output, bool is_zh) {
  struct stat info {};
  if (::stat(expected.c_str(), &info) != 0) {
    return fail(path_message(is_zh, "skills.presentation.previewMissing", "path", expected));
  }
  return path_message(is_zh, "skills.presentation.previewExported", "path", expected) + "\n" +
         std::string(i18n::lookup(is_zh, "skills.fs.size")) + ": " + std::to_string(info.st_size) + "\n" +
         "stdout:\n" + shown_output(output.stdoutText, is_zh) + "\n" + "stderr:\n" +
         shown_output(output.stderrText, is_zh);
}

}  // namespace

std::optional<std::string> file_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

Result<std::string> run_pptx_generate(const BuiltinCall& call) {
  return generate_deck(call, "generate", "skills.presentation.pptxSlidesRequired",
                       "skills.presentation.pptxSlidesEmpty", std::nullopt);
}

Result<std::string> run_slidev_generate(const BuiltinCall& call) {
  return generate_deck(call, "slidev", "skills.presentation.slidevSlidesRequired",
                       "skills.presentation.slidevSlidesEmpty", Extensions{"md", "pdf", "pptx"});
}

Result<std::string> run_pptx_from_markdown(const BuiltinCall& call) {
  fs::path root = TRY(resolve_workspace_root(call.workspaceDir, call.isZh));
  fs::path output = TRY(output_target(call, root, false));
  TRY(require_extension(output, {"pptx", "pdf", "html"}, call.isZh));
  std::string input_path = text::trim(text_arg(call.arguments, "inputPath"));
  if (text::is_blank(text_arg(call.arguments, "markdown")) && input_path.empty()) {
    return plain_error(call.isZh, "skills.presentation.markdownRequired");
  }
  json payload = script_payload(call.arguments, "marp", output);
  if (!input_path.empty()) {
    payload["inputPath"] = paths::display(TRY(resolve_existing_path(input_path, root, call.isZh)));
  }
  return run_presentation_script(payload, root, call.requestId, call.isZh);
}

Result<std::string> run_pptx_template_fill(const BuiltinCall& call) {
  fs::path root = TRY(resolve_workspace_root(call.workspaceDir, call.isZh));
  std::string template_text = TRY(required_text(call.arguments, "templatePath", call.isZh));
  fs::path template_path = TRY(resolve_existing_path(template_text, root, call.isZh));
  TRY(require_extension(template_path, {"pptx"}, call.isZh));
  fs::path output = TRY(output_target(call, root, true));
  auto replacements = call.arguments.is_object() ? call.arguments.find("replacements") : call.arguments.end();
  if (replacements == call.arguments.end() || !replacements->is_object()) {
    return plain_error(call.isZh, "skills.presentation.replacementsRequired");
  }
  if (replacements->empty()) return plain_error(call.isZh, "skills.presentation.replacementsEmpty");
  json payload = {{"templatePath", paths::display(template_path)},
                  {"outputPath", paths::display(output)},
                  {"replacements", *replacements}};
  return run_template_fill_script(payload, root, call.requestId, call.isZh);
}

Result<std::string> run_pptx_preview_export_within(const BuiltinCall& call, uint64_t timeout_seconds) {
  fs::path root = TRY(resolve_workspace_root(call.workspaceDir, call.isZh));
  std::string input_text = TRY(required_text(call.arguments, "inputPath", call.isZh));
  fs::path input = TRY(resolve_existing_path(input_text, root, call.isZh));
  TRY(require_extension(input, {"pptx"}, call.isZh));
  std::string dir_text = TRY(required_text(call.arguments, "outputDir", call.isZh));
  fs::path output_dir = TRY(resolve_output_dir(dir_text, root, call.isZh));
  std::string format = TRY(preview_format(call.arguments, call.isZh));
  fs::path expected = output_dir / (preview_stem(input) + "." + format);
  TRY(check_write_target(expected, call.arguments, root, call.isZh));

  auto converter = find_program({"soffice", "libreoffice"});
  if (!converter) return plain_error(call.isZh, "skills.presentation.libreOfficeMissing");
  std::vector<std::string> arguments = {"--headless", "--convert-to", format,
                                        "--outdir",   output_dir.native(), input.native()};
  auto output = TRY(execution::run_command(*converter, arguments, root, "", timeout_seconds, call.requestId,
                                           call.isZh));
  return exported_report(expected, output, call.isZh);
}

Result<std::string> run_pptx_preview_export(const BuiltinCall& call) {
  return run_pptx_preview_export_within(call, kPreviewExportTimeoutSeconds);
}

}  // namespace skills::builtins
