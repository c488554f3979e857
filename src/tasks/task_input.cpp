// Task input: reading, checks and normalisation.
#include "tasks/task_input.h"

#include <algorithm>
#include <array>

#include "platform/clock.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "tasks/schedule.h"

namespace tasks::commands {

namespace {

// Takes a task from command JSON to row values in three steps: parse_task_input checks the shape,
// validate_task_input checks the meaning and may query the agents table, and normalize_task_input
// builds the stored texts. Validation drops the values its helpers return and normalisation calls
// the same helpers again, so both judge a type or a configuration by one set of rules.
// Normalisation does not test the name, the prompt, the agent's existence or the schedule, so
// validation has to come first.
constexpr std::array<std::string_view, 6> kTaskTypes = {"once",     "channel",   "monitor",
                                                        "reminder", "scheduled", "maintenance"};

// Configurations nested this deep are refused before parsing, so that no
// later recursive walk over a stored value can exhaust the stack.
constexpr int kMaxConfigDepth = 128;

// The deepest nesting of arrays and objects in a JSON text, strings skipped.
int nesting_depth(std::string_view text) {
  // This works on unparsed text, so it has to recognise strings itself. In {"a":["]"]} the depth
  // goes to 1 and then 2, the quoted bracket is ignored, and the result is 2.
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is passed over whatever it is, so \" does not end the
      // string, and in \\" the quote does.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    // The kinds of bracket are not matched against each other; a mismatch is left for the parser
    // to refuse.
    if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

// The six configuration texts in the order the checks visit them.
std::array<const std::string*, 6> configs_of(const TaskInput& input) {
  // These point into `input` and are valid only as long as it lives.
  return {&input.trigger_config_json,      &input.context_config_json,    &input.output_config_json,
          &input.notification_config_json, &input.permission_config_json, &input.retry_config_json};
}

}  // namespace

Result<TaskInput> parse_task_input(const json& value) {
  TRY(jsonx::require_object(value, "TaskInput"));
  TaskInput input;
  input.name = TRY(jsonx::require_string(value, "name"));
  input.description = TRY(jsonx::require_string(value, "description"));
  input.task_type = TRY(jsonx::require_string(value, "taskType"));
  input.enabled = TRY(jsonx::require_bool(value, "enabled"));
  input.agent_id = TRY(jsonx::optional_string(value, "agentId"));
  input.trigger_type = TRY(jsonx::require_string(value, "triggerType"));
  input.trigger_config_json = TRY(jsonx::require_string(value, "triggerConfigJson"));
  input.timezone = TRY(jsonx::require_string(value, "timezone"));
  input.prompt = TRY(jsonx::require_string(value, "prompt"));
  input.context_config_json = TRY(jsonx::require_string(value, "contextConfigJson"));
  input.output_config_json = TRY(jsonx::require_string(value, "outputConfigJson"));
  input.notification_config_json = TRY(jsonx::require_string(value, "notificationConfigJson"));
  input.permission_config_json = TRY(jsonx::require_string(value, "permissionConfigJson"));
  input.retry_config_json = TRY(jsonx::require_string(value, "retryConfigJson"));
  return input;
}

Status validate_task_input(const sqlite::Connection& connection, const TaskInput& input) {
  if (text::is_blank(input.name)) return fail("tasks.nameRequired");
  // This test comes before the check of the type itself, so an unknown type with a blank prompt is
  // reported as a missing prompt.
  if (text::is_blank(input.prompt) && text::trim_view(input.task_type) != "reminder") {
    return fail("tasks.promptRequired");
  }
  TRY(validate_task_type(input.task_type));
  TRY(schedule::validate_trigger_type(input.trigger_type));
  for (const std::string* config : configs_of(input)) TRY(normalize_config_json(*config));
  // A blank id counts as no agent and skips the query, just as normalisation stores it as none.
  if (auto agent = non_empty_trimmed(input.agent_id)) {
    if (!TRY(agent_exists(connection, *agent))) return fail("tasks.invalidAgent");
  }
  // The resulting time is dropped; the call is made for its errors, such as a time of day that
  // cannot be read.
  TRY(schedule::next_run_at(input.trigger_type, input.trigger_config_json, util::now_ms()));
  return {};
}

Result<NormalizedTask> normalize_task_input(const TaskInput& input) {
  NormalizedTask out;
  out.name = text::trim(input.name);
  out.description = text::trim(input.description);
  out.task_type = TRY(validate_task_type(input.task_type));
  out.enabled = input.enabled;
  out.agent_id = non_empty_trimmed(input.agent_id);
  out.trigger_type = TRY(schedule::validate_trigger_type(input.trigger_type));
  out.trigger_config_json = TRY(normalize_config_json(input.trigger_config_json));
  out.timezone = timezone_or_default(input.timezone);
  out.prompt = text::trim(input.prompt);
  out.context_config_json = TRY(normalize_config_json(input.context_config_json));
  out.output_config_json = TRY(normalize_config_json(input.output_config_json));
  out.notification_config_json = TRY(normalize_config_json(input.notification_config_json));
  out.permission_config_json = TRY(normalize_config_json(input.permission_config_json));
  out.retry_config_json = TRY(normalize_config_json(input.retry_config_json));
  return out;
}

Result<std::string> validate_task_type(std::string_view text) {
  std::string_view trimmed = text::trim_view(text);
  // The comparison is exact after trimming: " once " passes and comes back as "once", while "Once"
  // is refused.
  if (std::find(kTaskTypes.begin(), kTaskTypes.end(), trimmed) == kTaskTypes.end()) {
    return fail("tasks.unsupportedType");
  }
  return std::string(trimmed);
}

std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed = text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

Result<std::string> normalize_config_json(std::string_view text) {
  std::string_view trimmed = text::trim_view(text);
  // An empty text is not valid JSON, so a blank one is settled before the parser sees it.
  if (trimmed.empty()) return std::string("{}");
  // Text with 127 nested levels still goes on to the parser; 128 is the first depth refused.
  if (nesting_depth(trimmed) >= kMaxConfigDepth) return fail("tasks.invalidJson");
  auto parsed = jsonx::parse(trimmed);
  if (!parsed.ok()) return fail("tasks.invalidJson");
  // Valid JSON such as [1] gets this far and is refused for its kind, not as bad JSON.
  if (!parsed->is_object()) return fail("tasks.jsonObjectRequired");
  // Texts that differ only in spacing or key order get one stored form: { "b": 1, "a": 2 } becomes
  // {"a":2,"b":1}.
  return jsonx::dump(jsonx::sorted(*parsed));
}

std::string timezone_or_default(std::string_view text) {
  std::string trimmed = text::trim(text);
  return trimmed.empty() ? std::string(kDefaultTimezone) : trimmed;
}

Result<bool> agent_exists(const sqlite::Connection& connection, const std::string& agent_id) {
  // Only the presence of a row matters, so the mapper reads no column.
  auto row = TRY(connection.query_optional("SELECT id FROM agents WHERE id = ?1",
                                           [](const sqlite::Statement&) { return true; }, agent_id));
  return row.has_value();
}

}  // namespace tasks::commands
