// The five deck built-ins: argument and path checks inside the workspace,
// then one presentation script (pptx_generate, slidev_generate,
// pptx_from_markdown, pptx_template_fill) or the LibreOffice converter
// (pptx_preview_export).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "skills/builtins/dispatch.h"

namespace skills::builtins {

/// How long the converter may run; tests pass a shorter limit.
inline constexpr uint64_t kPreviewExportTimeoutSeconds = 60;

/// The extension of a file name: what follows its last dot. None for a name
/// without a dot, one whose only dot is its first character, and "..".
std::optional<std::string> file_extension(std::string_view name);

Result<std::string> run_pptx_generate(const BuiltinCall& call);
Result<std::string> run_slidev_generate(const BuiltinCall& call);
Result<std::string> run_pptx_from_markdown(const BuiltinCall& call);
Result<std::string> run_pptx_template_fill(const BuiltinCall& call);
Result<std::string> run_pptx_preview_export(const BuiltinCall& call);

/// pptx_preview_export with the converter's time limit given.
Result<std::string> run_pptx_preview_export_within(const BuiltinCall& call, uint64_t timeout_seconds);

}  // namespace skills::builtins
