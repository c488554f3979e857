// The task as the page edits it: reading it from a command's JSON, the
// checks that decide whether it may be stored, and the normalised values
// that the `tasks` row receives.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace tasks::commands {

struct TaskInput {
  std::string name;
  std::string description;
  std::string task_type;
  bool enabled = true;
  std::optional<std::string> agent_id;
  std::string trigger_type;
  std::string trigger_config_json;
  std::string timezone;
  std::string prompt;
  std::string context_config_json;
  std::string output_config_json;
  std::string notification_config_json;
  std::string permission_config_json;
  std::string retry_config_json;
};

/// The stored form of a checked input (every text normalised).
struct NormalizedTask {
  std::string name;
  std::string description;
  std::string task_type;
  bool enabled = true;
  std::optional<std::string> agent_id;
  std::string trigger_type;
  std::string trigger_config_json;
  std::string timezone;
  std::string prompt;
  std::string context_config_json;
  std::string output_config_json;
  std::string notification_config_json;
  std::string permission_config_json;
  std::string retry_config_json;
};

inline constexpr const char* kDefaultTimezone = "Asia/Shanghai";

/// Reads the object: every key but `agentId` present, texts as JSON
/// strings, `enabled` a boolean, `agentId` a string, null or absent. Fails
/// with the reader's text ("missing field `prompt`", "invalid type for ...").
Result<TaskInput> parse_task_input(const json& value);

/// Runs the checks in order and reports the first failure as an untranslated
/// "tasks." key (or the database's text from the agent check): name, prompt
/// (a reminder may have none), task type, trigger type, the six
/// configurations, the agent, then the schedule against the current time.
/// Writes nothing; the caller holds the connection's lock.
Status validate_task_input(const sqlite::Connection& connection, const TaskInput& input);

/// The normalised row values of an input that passed validation; the first
/// failure's key otherwise.
Result<NormalizedTask> normalize_task_input(const TaskInput& input);

/// The trimmed type when it is one of once, channel, monitor, reminder,
/// scheduled, maintenance; else "tasks.unsupportedType".
Result<std::string> validate_task_type(std::string_view text);

/// The trimmed text when present and not blank.
std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text);

/// The configuration as stored: compact JSON with the keys of every object
/// sorted; blank gives "{}". Fails with "tasks.invalidJson" (also for 128 or
/// more nested levels) or "tasks.jsonObjectRequired".
Result<std::string> normalize_config_json(std::string_view text);

/// The trimmed zone name, or kDefaultTimezone for a blank one.
std::string timezone_or_default(std::string_view text);

/// Whether an agent with exactly this id exists; the database's text on a
/// fault.
Result<bool> agent_exists(const sqlite::Connection& connection, const std::string& agent_id);

}  // namespace tasks::commands
