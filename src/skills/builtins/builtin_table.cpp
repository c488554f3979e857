// The fifteen built-in names and the function that runs each. A built-in is
// added by including its header and putting its function on its line; a
// line left null answers that the built-in has no executor yet.
#include "skills/builtins/builtin_table.h"

#include "skills/builtins/browser_automation.h"
#include "skills/builtins/calculator.h"
#include "skills/builtins/datetime.h"
#include "skills/builtins/filesystem_read.h"
#include "skills/builtins/filesystem_write.h"
#include "skills/builtins/knowledge_search.h"
#include "skills/builtins/presentation_tools.h"
#include "skills/builtins/shell_command.h"
#include "skills/builtins/weather.h"
#include "skills/builtins/web_fetch.h"
#include "skills/builtins/web_search.h"

namespace skills::builtins {

namespace {

constexpr BuiltinEntry kBuiltins[] = {
    {"calculator", run_calculator},
    {"datetime", run_datetime},
    {"filesystem_read", run_filesystem_read},
    {"filesystem_write", run_filesystem_write},
    {"shell_command", run_shell_command},
    {"browser_automation", run_browser_automation},
    {"pptx_generate", run_pptx_generate},
    {"pptx_from_markdown", run_pptx_from_markdown},
    {"slidev_generate", run_slidev_generate},
    {"pptx_template_fill", run_pptx_template_fill},
    {"pptx_preview_export", run_pptx_preview_export},
    {"weather", run_weather},
    {"knowledge_search", run_knowledge_search},
    {"web_search", run_web_search},
    {"web_fetch", run_web_fetch},
};

}  // namespace

std::span<const BuiltinEntry> builtin_table() { return kBuiltins; }

}  // namespace skills::builtins
