// Reading a task's configuration text as a JSON object.
#include "tasks/config_object.h"

#include "platform/text.h"

namespace tasks {

Result<json> parse_config_object(std::string_view text) {
  std::string_view trimmed = text::trim_view(text);
  if (trimmed.empty()) trimmed = "{}";
  auto parsed = jsonx::parse(trimmed);
  if (!parsed.ok()) return fail("tasks.invalidJson");
  if (!parsed->is_object()) return fail("tasks.jsonObjectRequired");
  return parsed.take_value();
}

}  // namespace tasks
