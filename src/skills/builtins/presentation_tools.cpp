// The deck built-ins: each checks in a fixed order and stops at the first
// failure, so the model always learns the first thing to fix. The scripts
// and the converter read and write in a private folder (private_folder.h);
// inputs are copied in and results copied out below the workspace root.
#include "skills/builtins/presentation_tools.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <optional>
#include <vector>

#include "i18n/catalogue.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "sandbox/confinement.h"
#include "skills/builtins/args.h"
#include "skills/builtins/find_program.h"
#include "skills/builtins/messages.h"
#include "skills/builtins/presentation_script.h"
#include "skills/builtins/private_folder.h"
#include "skills/builtins/workspace.h"
#include "skills/command_runner.h"

namespace skills::builtins {

namespace {

namespace fs = std::filesystem;

using Extensions = std::initializer_list<std::string_view>;

Error plain_error(bool is_zh, std::string_view key) { return fail(std::string(i18n::lookup(is_zh, key))); }

// Fails with "skills.extensionRequired" unless the file's extension, in lower
// case, is one of `allowed`.
Status require_extension(const std::string& name, Extensions allowed, bool is_zh) {
  auto extension = file_extension(name);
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
Result<WriteTarget> output_target(const BuiltinCall& call, const WorkspaceRoot& root, bool add_pptx) {
  std::string relative = TRY(required_text(call.arguments, "outputPath", call.isZh));
  WriteTarget target = TRY(resolve_write_target(relative, root, call.isZh));
  if (add_pptx && !file_extension(target.name)) target.append(".pptx");
  TRY(check_write_target(target, call.arguments, root, call.isZh));
  return target;
}

Status require_slides(const json& arguments, std::string_view missing_key, std::string_view empty_key, bool is_zh) {
  auto slides = arguments.is_object() ? arguments.find("slides") : arguments.end();
  if (slides == arguments.end() || !slides->is_array()) return plain_error(is_zh, missing_key);
  if (slides->empty()) return plain_error(is_zh, empty_key);
  return {};
}

// The model's arguments with the action and the output path handed to the
// script set.
json script_payload(const json& arguments, std::string_view action, const fs::path& output) {
  json payload = arguments.is_object() ? arguments : json::object();
  payload["action"] = action;
  payload["outputPath"] = paths::display(output);
  return payload;
}

// The name under which a workspace file is handed to a program.
std::string handed_name(const std::string& name) { return paths::display(fs::path(name)); }

// Where the scripts and the converter run: the private folder, never the
// workspace. A working folder is read as instructions by more than the
// program itself: version managers' interpreter shims take the version to
// run from files there (".python-version", ".node-version", ".tool-versions"),
// and anything able to write the workspace could plant them.
fs::path working_folder(const PrivateFolder& folder) { return folder.out_dir().parent_path(); }

// A script's answer with the deck it wrote moved into the workspace; the
// paths in its words are the workspace's. A script that answered success
// without writing the file keeps its answer.
Result<std::string> finish_script(PrivateFolder& folder, Result<std::string> answer, const WriteTarget& output,
                                  const BuiltinCall& call, const WorkspaceRoot& root) {
  if (!answer.ok()) return fail(folder.shown(answer.error()));
  const std::string name = handed_name(output.name);
  if (folder.has_output(name)) {
    TRY(folder.move_out(name, output, overwrite_flag(call.arguments), root, call.isZh));
  }
  return folder.shown(answer.take_value());
}

Result<std::string> generate_deck(const BuiltinCall& call, std::string_view action, std::string_view missing_key,
                                  std::string_view empty_key, std::optional<Extensions> allowed) {
  WorkspaceRoot root = TRY(open_workspace_root(call.workspaceDir, call.isZh));
  WriteTarget output = TRY(output_target(call, root, !allowed));
  if (allowed) TRY(require_extension(output.name, *allowed, call.isZh));
  TRY(require_slides(call.arguments, missing_key, empty_key, call.isZh));
  PrivateFolder folder = TRY(PrivateFolder::make(root));
  fs::path handed = folder.output(handed_name(output.name), output.path);
  auto answer = run_presentation_script(script_payload(call.arguments, action, handed), working_folder(folder),
                                        call.requestId, call.isZh);
  return finish_script(folder, std::move(answer), output, call, root);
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

// LibreOffice gets a profile of this conversion's own (a file URL, so the
// path is percent-encoded). The user's profile carries their macro-security
// level, extensions and settings, which a deck from the workspace should not
// meet, and while their LibreOffice is open a conversion started with that
// profile is handed over to the running instance (or waits for its lock).
std::string office_profile_argument(const fs::path& profile) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char byte : profile.native()) {
    if (std::isalnum(byte) || std::string_view("/-._~").find(static_cast<char>(byte)) != std::string_view::npos) {
      url.push_back(static_cast<char>(byte));
    } else {
      url += {'%', kHex[byte >> 4], kHex[byte & 15]};
    }
  }
  return "-env:UserInstallation=" + url;
}

std::string exported_report(const fs::path& expected, uint64_t size, const execution::CommandOutput& output,
                            const PrivateFolder& folder, bool is_zh) {
  return path_message(is_zh, "skills.presentation.previewExported", "path", expected) + "\n" +
         std::string(i18n::lookup(is_zh, "skills.fs.size")) + ": " + std::to_string(size) + "\n" + "stdout:\n" +
         shown_output(folder.shown(output.stdoutText), is_zh) + "\n" + "stderr:\n" +
         shown_output(folder.shown(output.stderrText), is_zh);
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
  WorkspaceRoot root = TRY(open_workspace_root(call.workspaceDir, call.isZh));
  WriteTarget output = TRY(output_target(call, root, false));
  TRY(require_extension(output.name, {"pptx", "pdf", "html"}, call.isZh));
  std::string input_path = text::trim(text_arg(call.arguments, "inputPath"));
  if (text::is_blank(text_arg(call.arguments, "markdown")) && input_path.empty()) {
    return plain_error(call.isZh, "skills.presentation.markdownRequired");
  }
  PrivateFolder folder = TRY(PrivateFolder::make(root));
  json payload = script_payload(call.arguments, "marp", folder.output(handed_name(output.name), output.path));
  if (!input_path.empty()) {
    WorkspaceEntry input = TRY(open_existing_path(input_path, root, call.isZh));
    fs::path copy = TRY(folder.copy_in(input, root, handed_name(input.path.filename().native()), call.isZh));
    payload["inputPath"] = paths::display(copy);
  }
  auto answer = run_presentation_script(payload, working_folder(folder), call.requestId, call.isZh);
  return finish_script(folder, std::move(answer), output, call, root);
}

Result<std::string> run_pptx_template_fill(const BuiltinCall& call) {
  WorkspaceRoot root = TRY(open_workspace_root(call.workspaceDir, call.isZh));
  std::string template_text = TRY(required_text(call.arguments, "templatePath", call.isZh));
  WorkspaceEntry template_file = TRY(open_existing_path(template_text, root, call.isZh));
  TRY(require_extension(template_file.path.filename().native(), {"pptx"}, call.isZh));
  WriteTarget output = TRY(output_target(call, root, true));
  auto replacements = call.arguments.is_object() ? call.arguments.find("replacements") : call.arguments.end();
  if (replacements == call.arguments.end() || !replacements->is_object()) {
    return plain_error(call.isZh, "skills.presentation.replacementsRequired");
  }
  if (replacements->empty()) return plain_error(call.isZh, "skills.presentation.replacementsEmpty");
  PrivateFolder folder = TRY(PrivateFolder::make(root));
  fs::path template_copy =
      TRY(folder.copy_in(template_file, root, handed_name(template_file.path.filename().native()), call.isZh));
  json payload = {{"templatePath", paths::display(template_copy)},
                  {"outputPath", paths::display(folder.output(handed_name(output.name), output.path))},
                  {"replacements", *replacements}};
  auto answer = run_template_fill_script(payload, working_folder(folder), call.requestId, call.isZh);
  return finish_script(folder, std::move(answer), output, call, root);
}

Result<std::string> run_pptx_preview_export_within(const BuiltinCall& call, uint64_t timeout_seconds) {
  WorkspaceRoot root = TRY(open_workspace_root(call.workspaceDir, call.isZh));
  std::string input_text = TRY(required_text(call.arguments, "inputPath", call.isZh));
  WorkspaceEntry input = TRY(open_existing_path(input_text, root, call.isZh));
  const std::string input_name = input.path.filename().native();
  TRY(require_extension(input_name, {"pptx"}, call.isZh));
  std::string dir_text = TRY(required_text(call.arguments, "outputDir", call.isZh));
  OutputDir output_dir = TRY(resolve_output_dir(dir_text, root, call.isZh));
  std::string format = TRY(preview_format(call.arguments, call.isZh));
  const std::string stem = preview_stem(input.path);
  const std::string expected_name = stem + "." + format;
  WriteTarget expected = TRY(target_in(output_dir, expected_name));
  TRY(check_write_target(expected, call.arguments, root, call.isZh));

  auto converter = find_program({"soffice", "libreoffice"});
  if (!converter) return plain_error(call.isZh, "skills.presentation.libreOfficeMissing");
  // LibreOffice reads the copy in the private folder, from there, with a
  // profile of its own, and always makes a Unix socket in /tmp for its
  // single-instance pipe and connects to it (no switch turns that off). A
  // deck's linked pictures name any address or file, and LibreOffice
  // fetches them while it converts, so it runs only where a run gets a root
  // of its own: the private folder and its own /tmp writable, Unix sockets
  // that reach only the run's own, no network. Without namespaces the
  // kernel cannot keep a Unix socket from the user's session bus (whose
  // file-system services fetch any URL) or display, nor give the pipe a
  // /tmp of its own, so the export is refused there, in words.
  if (!confinement::available() || !confinement::namespaces_available()) {
    return plain_error(call.isZh, "skills.presentation.previewUnconfined");
  }
  // The converter names its output after its input, so the copy keeps the
  // stem the expected file is named by.
  PrivateFolder folder = TRY(PrivateFolder::make(root));
  fs::path input_copy = TRY(folder.copy_in(input, root, stem + "." + *file_extension(input_name), call.isZh));
  folder.show_out_dir_as(output_dir.path);
  const fs::path private_root = working_folder(folder);
  execution::Reach reach;
  reach.workspace = execution::Reach::Folder{folder.fd(), folder.path()};
  reach.network = execution::Reach::Network::LocalSockets;
  reach.readable = {kFontCache};
  std::vector<std::string> arguments = {office_profile_argument(private_root / "profile"),
                                        "--headless",
                                        "--convert-to",
                                        format,
                                        "--outdir",
                                        folder.out_dir().native(),
                                        input_copy.native()};
  auto output = execution::run_command(*converter, arguments, private_root, "", timeout_seconds, call.requestId,
                                       call.isZh, reach);
  if (!output.ok()) return fail(folder.shown(output.error()));
  if (!folder.has_output(expected_name)) {
    return fail(path_message(call.isZh, "skills.presentation.previewMissing", "path", expected.path));
  }
  uint64_t size =
      TRY(folder.move_out(expected_name, expected, overwrite_flag(call.arguments), root, call.isZh));
  return exported_report(expected.path, size, output.value(), folder, call.isZh);
}

Result<std::string> run_pptx_preview_export(const BuiltinCall& call) {
  return run_pptx_preview_export_within(call, kPreviewExportTimeoutSeconds);
}

}  // namespace skills::builtins
