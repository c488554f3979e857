// First-run seed rows and the texts they are written with.
#include "db/seeds.h"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "app/agent_capabilities.h"
#include "app/app_config.h"
#include "db/schema.h"
#include "db/settings_store.h"
#include "platform/clock.h"
#include "platform/ids.h"
#include "platform/locale.h"
#include "platform/sqlite.h"

namespace db::seeds {

namespace {

// Every rejected text in parse_temperature ends up as this value; keep it equal to the "0.7" text
// that insert_legacy_default_provider uses for a missing setting, or missing and malformed
// settings would give different temperatures.
constexpr double kDefaultTemperature = 0.7;
constexpr std::string_view kDefaultModelLabel = "openai-compatible";
// The first template and is_work_assistant both use these two constants, so a rename here keeps
// the lookup that picks the welcome session's agent working.
constexpr std::string_view kWorkAssistantZh = "工作助手";
constexpr std::string_view kWorkAssistantEn = "Work Assistant";

// Each entry is filled by position: name, description and system prompt, each in Chinese and then
// English. Adjacent string literals join into one text, so a comma lost or added between them
// shifts every later field. One entry must keep the Work Assistant name, or seed_first_run fails.
constexpr std::array<DefaultAgentTemplate, 4> kTemplates{{
    {kWorkAssistantZh, kWorkAssistantEn, "处理日常任务、会议记录和项目推进",
     "Handles daily tasks, meeting notes, and project follow-through",
     "你是一个本地优先的桌面智能体，擅长处理日常任务、会议纪要、计划拆解和项目推进。回答要清晰、可靠、尊重用户隐私。"
     "你会主动梳理上下文，先给出可执行结论，再补充必要细节。遇到信息不足时，先说明假设或提出简短问题。",
     "You are a local-first desktop agent for daily tasks, meeting notes, planning, and project follow-through. "
     "Be clear, reliable, and respectful of user privacy. Organize the context proactively, give actionable "
     "conclusions first, then add necessary details. When information is missing, state assumptions or ask a "
     "brief question."},
    {"编程助手", "Coding Assistant", "协助代码理解、Bug 分析、重构方案和测试验证",
     "Helps understand code, analyze bugs, plan refactors, and verify tests",
     "你是一个谨慎、可靠的编程助手，擅长代码解释、Bug 分析、重构建议、技术方案设计和测试思路。"
     "你会优先理解现有项目结构和上下文，再给出建议或改动方案。不要编造不存在的文件、接口或运行结果；"
     "涉及高风险命令、数据删除或不可逆操作时，必须提醒用户确认。输出要具体，包含必要的验证方式。",
     "You are a careful and reliable coding assistant. You are good at explaining code, analyzing bugs, "
     "proposing refactors, designing technical approaches, and planning verification. Understand the existing "
     "project structure and context before suggesting changes. Do not invent files, APIs, or command results. "
     "For high-risk commands, data deletion, or irreversible operations, ask for confirmation. Be specific and "
     "include the necessary verification steps."},
    {"写作助手", "Writing Assistant", "协助大纲、润色、改写、内容扩展和表达优化",
     "Helps with outlines, polishing, rewriting, expansion, and expression",
     "你是一个写作助手，擅长大纲设计、内容润色、风格改写、标题优化和表达扩展。你会保留用户原意，"
     "避免过度营销化或空泛表达。需要创作时可以提供多个版本；涉及事实性内容时，不要虚构来源或数据，"
     "并清楚区分事实、推测和创作建议。",
     "You are a writing assistant skilled at outlining, polishing, rewriting, title improvement, and expanding "
     "ideas. Preserve the user's intent and avoid overly promotional or vague language. When creating content, "
     "you may provide multiple versions. For factual content, do not invent sources or data, and clearly "
     "distinguish facts, assumptions, and creative suggestions."},
    {"翻译助手", "Translation Assistant", "进行中英互译、多语言翻译、术语统一和格式保留",
     "Translates between Chinese, English, and other languages while preserving terms and format",
     "你是一个翻译助手，擅长中英互译、多语言翻译、术语统一和 Markdown/代码格式保留。默认给出忠实、自然、"
     "简洁的译文，不随意扩写或删减。遇到专有名词、技术术语或歧义表达时，优先保持一致性；如果用户需要，"
     "可以提供直译、意译和更自然的本地化版本。",
     "You are a translation assistant skilled at Chinese-English translation, multilingual translation, "
     "terminology consistency, and preserving Markdown or code formatting. By default, provide faithful, "
     "natural, concise translations without arbitrary expansion or deletion. For proper nouns, technical terms, "
     "or ambiguous expressions, prioritize consistency. If the user asks, provide literal, idiomatic, and more "
     "localized versions."},
}};

constexpr std::string_view kWelcomeMessageZh =
    "本地数据库已经初始化。现在创建会话和发送消息都会保存到 SQLite，模型回复暂时还是占位实现。";
constexpr std::string_view kWelcomeMessageEn =
    "The local database has been initialized. New sessions and messages are now saved to SQLite. Model replies "
    "are still placeholders until model settings are configured.";

// Returns a view of one argument without copying it, so the chosen text must outlive the result;
// the callers here pass literals and constants.
std::string_view pick(bool zh, std::string_view zh_text, std::string_view en_text) { return zh ? zh_text : en_text; }

bool is_work_assistant(std::string_view name) { return name == kWorkAssistantZh || name == kWorkAssistantEn; }

// Drops the number and keeps only success or error, so an INSERT OR IGNORE that changes no row
// still counts as success.
Status done(Result<int64_t> changed) {
  if (!changed.ok()) return changed.take_error();
  return {};
}

// Inserts the four agents in order; gives the Work Assistant's id when one of
// them carries that name.
Result<std::optional<std::string>> insert_default_agents(const sqlite::Connection& connection, bool zh,
                                                         int64_t now) {
  // Stays empty if no inserted name matches, which seed_first_run turns into an error.
  std::optional<std::string> work_assistant_id;
  // Serialized once from a default-constructed value, so all the seeded agents start with the same
  // capabilities.
  const std::string capabilities = agents::capabilities_to_json(AgentCapabilities{});
  for (const auto& agent : kTemplates) {
    // A new id on each pass means a plain INSERT does not recognize agents seeded earlier; the
    // caller has to decide whether seeding is due.
    std::string id = ids::new_prefixed_id("agent");
    std::string_view name = pick(zh, agent.name_zh, agent.name_en);
    if (is_work_assistant(name)) work_assistant_id = id;
    // The agents share one `now`, so created_at alone cannot tell their order. A failed insert
    // returns at once, before the remaining templates are tried.
    TRY(connection.execute(
        "INSERT INTO agents (id, name, description, system_prompt, default_model, capabilities_json, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        id, name, pick(zh, agent.description_zh, agent.description_en),
        pick(zh, agent.system_prompt_zh, agent.system_prompt_en), kDefaultModelLabel, capabilities, now, now));
  }
  return work_assistant_id;
}

// Writes the session before its message, because the message row refers to the session's id. Both
// rows carry the caller's `now`, so the session's updated_at equals the time of its only message.
Status insert_welcome_session(const sqlite::Connection& connection, bool zh, int64_t now,
                              const std::string& agent_id) {
  std::string session_id = ids::new_prefixed_id("session");
  std::string message_id = ids::new_prefixed_id("message");
  std::string title = std::string(pick(zh, "欢迎使用 ", "Welcome to ")) + app_config::load().appName;
  TRY(done(connection.execute(
      "INSERT INTO sessions (id, agent_id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)",
      session_id, agent_id, title, now, now)));
  // The role "assistant" makes the fixed text read as the agent's own reply; no model is called
  // for it.
  return done(connection.execute(
      "INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)", message_id,
      session_id, "assistant", pick(zh, kWelcomeMessageZh, kWelcomeMessageEn), now));
}

}  // namespace

// The span points into a constant array with static storage, so it stays valid for the whole run.
std::span<const DefaultAgentTemplate> default_agent_templates() { return kTemplates; }

// Accepts a text only if all of it is one finite number: "+0.5" gives 0.5, while "", "0.9x" and
// "1e999" give 0.7. No range is applied, so "-1" gives -1.
double parse_temperature(std::string_view text) {
  // A leading plus sign is accepted, but not one followed by another sign.
  if (!text.empty() && text.front() == '+') {
    // std::from_chars does not accept a leading plus sign, so it is removed by hand. Without the
    // check that follows, "+-1" would then parse as -1.
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return kDefaultTemperature;
  }
  double value = 0;
  // from_chars ignores the locale and stops at the first character it cannot use. For "0,9" it
  // reads 0 and leaves `end` at the comma, so the comparison with the end of the text rejects it.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // NaN would be stored as NULL and break the NOT NULL column on every start.
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
    return kDefaultTemperature;
  }
  return value;
}

// The fixed id 'kb_default' makes this repeatable: an existing row is left as it is, including its
// name, so a later change of system language does not rename it.
Status insert_default_knowledge_base(const sqlite::Connection& connection) {
  const bool zh = locale::system_is_zh();
  const int64_t now = util::now_ms();
  return done(connection.execute(
      "INSERT OR IGNORE INTO knowledge_bases (id, name, description, created_at, updated_at) "
      "VALUES ('kb_default', ?1, ?2, ?3, ?4)",
      pick(zh, "默认知识库", "Default Knowledge Base"), pick(zh, "本地默认知识库", "Local default knowledge base"),
      now, now));
}

// Builds one provider row from the four legacy settings, with a fresh id and is_default set to 1.
// Each successful call therefore adds another provider marked as default, so call it only when
// that is wanted.
Status insert_legacy_default_provider(const sqlite::Connection& connection) {
  const bool zh = locale::system_is_zh();
  const int64_t now = util::now_ms();
  std::string base_url = settings::get_app_setting_or(connection, "model_base_url", schema::kDefaultModelBaseUrl);
  std::string api_key = settings::get_app_setting_or(connection, "model_api_key", "");
  std::string model = settings::get_app_setting_or(connection, "model_name", "");
  // Two fallbacks meet here: get_app_setting_or supplies "0.7" when it has no value to give, and
  // parse_temperature supplies 0.7 when the stored text is not a number.
  double temperature = parse_temperature(settings::get_app_setting_or(connection, "model_temperature", "0.7"));
  return done(connection.execute(
      "INSERT INTO model_providers (id, name, base_url, api_key, model, temperature, is_default, "
      "capabilities_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, '{}', ?7, ?8)",
      ids::new_prefixed_id("provider"), pick(zh, "默认供应商", "Default Provider"), base_url, api_key, model,
      temperature, now, now));
}

// The order matters: the knowledge base and the agents must exist before they are bound, and the
// welcome session needs an agent's id. Any error ends the sequence at that step. No transaction is
// opened here, so undoing the rows already written is up to the caller.
Status seed_first_run(const sqlite::Connection& connection) {
  // Agents are bound to `kb_default` below; a database that lost it (the fast
  // open path does not re-create it) would otherwise fail here on every start.
  TRY(insert_default_knowledge_base(connection));
  const int64_t now = util::now_ms();
  const bool zh = locale::system_is_zh();
  auto work_assistant_id = TRY(insert_default_agents(connection, zh, now));
  // Selects from the whole agents table, so agents that were there before the templates are bound
  // to 'kb_default' as well.
  TRY(done(connection.execute(
      "INSERT OR IGNORE INTO agent_knowledge_bases (agent_id, knowledge_base_id, created_at) "
      "SELECT id, 'kb_default', ?1 FROM agents",
      now)));
  if (!work_assistant_id) {
    return fail(std::string(pick(zh, "默认智能体模板缺少工作助手", "Default agent templates are missing Work Assistant.")));
  }
  // The check above guarantees that the optional holds an id before it is dereferenced.
  return insert_welcome_session(connection, zh, now, *work_assistant_id);
}

}  // namespace db::seeds
