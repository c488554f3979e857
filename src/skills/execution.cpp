// One tool call: arguments, the way of running by handler type, and the
// stored record.
#include "skills/execution.h"

#include "i18n/language.h"
#include "platform/clock.h"
#include "platform/ids.h"
#include "platform/sqlite.h"
#include "skills/builtins/dispatch.h"
#include "skills/mcp_skill.h"
#include "skills/script_skill.h"

namespace skills::execution {

namespace {

// The model's argument text as JSON; text that is no JSON counts as {}.
json parse_arguments(const std::string& text) {
  auto parsed = jsonx::parse(text);
  // The parse error itself is dropped. Valid JSON that is no object, such as [1] or "x", passes
  // through unchanged, so code after this cannot assume an object.
  if (!parsed.ok()) return json::object();
  return parsed.take_value();
}

// The file writer's one default: content without an action means "write".
void add_default_action(const SkillRecord& skill, json& arguments) {
  if (skill.handlerType != "builtin" || skill.name != "filesystem_write") return;
  // The key's presence alone counts, so an action that is null or unknown stays for the handler to
  // judge. {"content":"a"} gains "action":"write", while {"path":"a"} is left as it is.
  if (!arguments.is_object() || arguments.contains("action") || !arguments.contains("content")) return;
  arguments["action"] = "write";
}

std::string unavailable_type_text(const std::string& name, bool is_zh) {
  if (is_zh) return "技能 " + name + " 的执行类型不可用";
  return "Skill " + name + " has an unavailable execution type.";
}

// Picks the runner by an exact, case-sensitive match of handlerType, so "Builtin" would end at the
// refusal below. Text and errors go back as a Result, which execute_skill turns into the record.
Result<std::string> run_by_handler(const sqlite::Connection& connection, const std::string& session_id,
                                   const SkillRecord& skill, const json& arguments,
                                   const std::optional<std::string>& workspace_dir, const std::string& request_id,
                                   const ExecuteLimits& limits, bool is_zh) {
  if (skill.handlerType == "builtin") {
    return builtins::dispatch_builtin(connection, session_id, skill, arguments, workspace_dir, request_id, is_zh);
  }
  if (skill.handlerType == "command") {
    // Only this branch is handed the time limit; changing `limits` has no effect on built-ins or
    // MCP calls.
    return run_script_skill(skill, arguments, workspace_dir, request_id, is_zh, limits.scriptTimeoutSeconds);
  }
  if (skill.handlerType == "mcp") return run_mcp_skill(connection, skill, arguments, is_zh);
  return fail(unavailable_type_text(skill.name, is_zh));
}

// The row of one call; a failure is ignored, the caller has its record.
void store_invocation(const sqlite::Connection& connection, const SkillInvocation& record) {
  (void)connection.execute(
      "INSERT INTO skill_invocations (id, session_id, message_id, skill_id, skill_name, arguments, result, status, "
      "latency_ms, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      record.id, record.sessionId, sqlite::null, record.skillId, record.skillName, record.arguments, record.result,
      record.status, record.latencyMs, record.createdAt);
}

}  // namespace

// Builds and stores the record only after the handler has returned, so a call still running has no
// row yet, and one cut off by the program's end leaves none.
SkillInvocation execute_skill(const sqlite::Connection& connection, const std::string& session_id,
                              const SkillRecord& skill, const std::string& arguments,
                              const std::optional<std::string>& workspace_dir, const std::string& request_id,
                              const ExecuteLimits& limits) {
  bool is_zh = i18n::ui_language_is_zh(connection);
  int64_t started_at = util::now_ms();
  util::Stopwatch timer;
  json parsed = parse_arguments(arguments);
  // Done before the handler runs and before the record is filled, so both see the same arguments,
  // the added action included.
  add_default_action(skill, parsed);

  auto outcome = run_by_handler(connection, session_id, skill, parsed, workspace_dir, request_id, limits, is_zh);

  SkillInvocation record;
  record.id = ids::new_prefixed_id("skill_invocation");
  record.sessionId = session_id;
  record.skillId = skill.id;
  record.skillName = skill.name;
  // Written from the parsed value, not the model's own text: arguments that were not valid JSON
  // are stored as {}.
  record.arguments = jsonx::dump(jsonx::sorted(parsed));
  record.status = outcome.ok() ? "success" : "error";
  // Output and error text share this field, so a reader needs `status` to tell them apart.
  record.result = outcome.ok() ? outcome.take_value() : outcome.take_error().text;
  // Read before the insert, so the time covers parsing and the handler but not the database write.
  record.latencyMs = timer.elapsed_ms();
  record.createdAt = started_at;
  store_invocation(connection, record);
  return record;
}

}  // namespace skills::execution
