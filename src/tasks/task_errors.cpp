// Translation of task error keys.
#include "tasks/task_errors.h"

#include "i18n/catalogue.h"

namespace tasks {

// Picks out the texts that begin with "tasks." for the catalogue, so database and reader messages
// can share the same error path.
std::string translate_error(bool is_zh, std::string_view text) {
  if (text.size() > 5 && text.substr(0, 6) == "tasks.") return std::string(i18n::lookup(is_zh, text));
  return std::string(text);
}

Error translated(bool is_zh, const std::string& text) { return fail(translate_error(is_zh, text)); }

}  // namespace tasks
