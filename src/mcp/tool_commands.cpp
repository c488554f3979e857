// Handlers of the tool commands. The shared connection's lock is held only
// around database work: a server may take up to the request time-out to
// answer, and every other command waits for that lock. The mirror (and the
// switch of the test that enables) is written under one hold after the round
// trip, and only when no command called after this one wrote what the answer
// would undo or what makes it stale (listing_tickets.h): a server edited,
// switched, deleted or refreshed later keeps what those later calls wrote,
// while a rename meanwhile is mirrored under the new name.
#include "mcp/tool_commands.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "app/app_state.h"
#include "app/command.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "mcp/env_secrets.h"
#include "mcp/listing_tickets.h"
#include "mcp/server_record.h"
#include "mcp/skill_metadata.h"
#include "mcp/start_outcomes.h"
#include "mcp/stdio_client.h"
#include "mcp/tool_discovery.h"
#include "mcp/tool_mirroring.h"
#include "platform/clock.h"
#include "platform/sqlite.h"

namespace mcp {

namespace {

json discovered_view(const McpTool& tool) {
  json view = json::object();
  view["name"] = tool.name;
  view["description"] = tool.description;
  view["inputSchema"] = schema_text(tool);
  view["skillId"] = nullptr;
  view["skillName"] = nullptr;
  view["enabled"] = nullptr;
  return view;
}

json discovered_views(const std::vector<McpTool>& tools) {
  json views = json::array();
  for (const auto& tool : tools) views.push_back(discovered_view(tool));
  return views;
}

json test_result(bool ok, const std::string& message, size_t tool_count, json tools) {
  json result = json::object();
  result["ok"] = ok;
  result["message"] = message;
  result["toolCount"] = tool_count;
  result["tools"] = std::move(tools);
  return result;
}

/// What a round trip needs, read under one short hold of the lock while the
/// command still has its place in line: the language, the server as stored,
/// and the server with its secrets opened for the start (or why they do not
/// open, which is the discovery's failure, as a server that cannot start
/// is). A command that writes afterwards also holds its ticket, opened with
/// the revision read under the same hold.
struct Prepared {
  bool is_zh = false;
  McpServer server;
  Result<McpServer> runnable = fail("");
  std::unique_ptr<ListingTicket> ticket;
};

Result<Prepared> prepare(const app::Call& call, const std::string& id, std::optional<ListingWrites> writes) {
  auto db = TRY(call.state->db.lock());
  Prepared prepared;
  prepared.is_zh = i18n::ui_language_is_zh(*db);
  prepared.server = TRY(load_server(*db, id));
  prepared.runnable = open_server_env(*db, prepared.server);
  if (writes) {
    auto revision = TRY(server_revision(*db, id));
    prepared.ticket = std::make_unique<ListingTicket>(id, revision.value_or(0), *writes);
  }
  return prepared;
}

/// The round trip itself, with no lock held.
Result<std::vector<McpTool>> discover(const Prepared& prepared) {
  if (!prepared.runnable.ok()) return fail(prepared.runnable.error());
  auto tools = list_tools(prepared.runnable.value(), prepared.is_zh);
  note_start(prepared.server, tools.ok() ? std::nullopt : std::optional<std::string>(tools.error()));
  return tools;
}

/// Where a late answer stands, read under the hold of the lock its writes
/// will use: the server as stored now, its revision, and what the answer may
/// still write. A server deleted meanwhile, or changed by a later call in a
/// way the answer must not undo, fails with the text that says so.
struct Standing {
  McpServer current;
  int64_t revision = 0;
  ListingVerdict verdict = ListingVerdict::Changed;
};

Result<Standing> standing(const sqlite::Connection& db, const Prepared& prepared) {
  auto revision = TRY(server_revision(db, prepared.server.id));
  if (!revision) {
    return fail(i18n::format_with_text(prepared.is_zh, "mcp.deletedWhileListing", "name", prepared.server.name));
  }
  Standing now{TRY(load_server(db, prepared.server.id)), *revision, prepared.ticket->verdict(*revision)};
  if (now.verdict == ListingVerdict::Changed) {
    return fail(i18n::format_with_text(prepared.is_zh, "mcp.changedWhileListing", "name", now.current.name));
  }
  return now;
}

/// Runs the writes of `write` and tells the ticket how far they moved the
/// revision, also when one of them failed part way: the listings called
/// after this one must not take this one's writes for a later word.
Status write_as_listing(const sqlite::Connection& db, const Prepared& prepared, const Standing& now,
                        const std::function<Status()>& write) {
  Status status = write();
  auto after = server_revision(db, prepared.server.id);
  if (after.ok() && after.value()) prepared.ticket->wrote(now.revision, *after.value());
  return status;
}

Result<json> test_mcp_server(const app::Call& call) {
  const std::string& id = call.args.text("id");
  Prepared prepared = TRY(prepare(call, id, std::nullopt));
  call.leave_lane();  // the round trip may take the whole request time-out
  auto tools = discover(prepared);
  if (!tools.ok()) return test_result(false, tools.error(), 0, json::array());
  const size_t n = tools->size();
  std::string message = prepared.is_zh ? "连接成功，发现 " + std::to_string(n) + " 个工具。"
                                       : "Connected. " + std::to_string(n) + " tools discovered.";
  return test_result(true, message, n, discovered_views(*tools));
}

Result<json> list_mcp_server_tools(const app::Call& call) {
  const std::string& id = call.args.text("id");
  auto db = TRY(call.state->db.lock());
  TRY(load_server(*db, id));
  return server_tool_views(*db, id);
}

Result<json> list_mcp_knowledge_tool_options(const app::Call& call) {
  auto db = TRY(call.state->db.lock());
  return knowledge_tool_options(*db);
}

Result<json> refresh_mcp_server_tools(const app::Call& call) {
  const std::string& id = call.args.text("id");
  Prepared prepared = TRY(prepare(call, id, ListingWrites::Mirror));
  call.leave_lane();  // the round trip may take the whole request time-out
  auto tools = TRY(discover(prepared));
  auto db = TRY(call.state->db.lock());
  Standing now = TRY(standing(*db, prepared));
  // Overtaken: a refresh called later already mirrored the server, and its
  // answer is the newer one.
  if (now.verdict == ListingVerdict::Write) {
    TRY(write_as_listing(*db, prepared, now, [&] { return sync_tools_to_skills(*db, now.current, tools); }));
  }
  return skills::skills_to_json(TRY(list_mcp_skills(*db)));
}

Result<json> test_enable_refresh_mcp_server(const app::Call& call) {
  const std::string& id = call.args.text("id");
  Prepared prepared = TRY(prepare(call, id, ListingWrites::MirrorAndSwitch));
  call.leave_lane();  // the round trip may take the whole request time-out
  const bool is_zh = prepared.is_zh;
  auto tools = discover(prepared);
  auto db = TRY(call.state->db.lock());
  json answer = json::object();
  if (!tools.ok()) {
    answer["server"] = page_server_json(*db, prepared.server);
    answer["test"] = test_result(false, tools.error(), 0, json::array());
    answer["tools"] = json::array();
    answer["skills"] = json::array();
    return answer;
  }
  const size_t n = tools->size();
  // Checked and written under this one hold, so nothing lands in between.
  // Overtaken by a later listing, it still switches the server on (that
  // listing's write left the switch alone) but adds no older mirror.
  Standing now = TRY(standing(*db, prepared));
  TRY(write_as_listing(*db, prepared, now, [&]() -> Status {
    TRY(db->execute("UPDATE mcp_servers SET enabled = 1, updated_at = ?2 WHERE id = ?1", id, util::now_ms()));
    if (now.verdict != ListingVerdict::Write) return {};
    return sync_tools_to_skills(*db, TRY(load_server(*db, id)), *tools);
  }));
  McpServer enabled = TRY(load_server(*db, id));
  json views = TRY(server_tool_views(*db, id));
  auto skills = TRY(list_server_skills(*db, id));
  std::string message = is_zh ? "已启用并刷新 " + std::to_string(n) + " 个工具。"
                              : "Enabled and refreshed " + std::to_string(n) + " tools.";
  answer["server"] = page_server_json(*db, enabled);
  answer["test"] = test_result(true, message, n, views);
  answer["tools"] = views;
  answer["skills"] = skills::skills_to_json(skills);
  return answer;
}

json mirrored_view(const std::string& tool_name, const skills::SkillRecord& skill) {
  json view = json::object();
  view["name"] = tool_name;
  view["description"] = skill.description;
  view["inputSchema"] = skill.parametersSchema;
  view["skillId"] = skill.id;
  view["skillName"] = skill.name;
  view["enabled"] = skill.enabled;
  return view;
}

struct KnowledgeOption {
  McpServer server;
  std::string tool_name;
  skills::SkillRecord skill;
};

json option_json(const KnowledgeOption& option) {
  json out = json::object();
  out["serverId"] = option.server.id;
  out["serverName"] = option.server.name;
  out["serverEnabled"] = option.server.enabled;
  out["toolName"] = option.tool_name;
  out["description"] = option.skill.description;
  out["inputSchema"] = option.skill.parametersSchema;
  out["skillId"] = option.skill.id;
  out["skillName"] = option.skill.name;
  out["skillEnabled"] = option.skill.enabled;
  out["permissionLevel"] = option.skill.permissionLevel;
  return out;
}

bool option_before(const KnowledgeOption& a, const KnowledgeOption& b) {
  if (a.server.enabled != b.server.enabled) return a.server.enabled;
  if (a.skill.enabled != b.skill.enabled) return a.skill.enabled;
  if (a.server.name != b.server.name) return a.server.name < b.server.name;
  return a.tool_name < b.tool_name;
}

}  // namespace

Result<json> server_tool_views(const sqlite::Connection& connection, std::string_view server_id) {
  auto by_tool = TRY(server_skills_by_tool(connection, server_id));
  // The map is ordered by tool name byte-wise already.
  json views = json::array();
  for (const auto& [tool_name, skill] : by_tool) views.push_back(mirrored_view(tool_name, skill));
  return views;
}

Result<json> knowledge_tool_options(const sqlite::Connection& connection) {
  auto skills = TRY(list_mcp_skills(connection));
  std::vector<KnowledgeOption> options;
  for (auto& skill : skills) {
    if (!skill.metadata) continue;
    auto metadata = parse_skill_metadata(*skill.metadata);
    if (!metadata.ok()) continue;
    auto server = load_server(connection, metadata->serverId);
    if (!server.ok()) continue;
    options.push_back({std::move(server).value(), metadata->toolName, std::move(skill)});
  }
  std::stable_sort(options.begin(), options.end(), option_before);
  json out = json::array();
  for (const auto& option : options) out.push_back(option_json(option));
  return out;
}

void register_tool_commands(app::CommandTable& table) {
  table.set_handler("test_mcp_server", test_mcp_server);
  table.set_handler("list_mcp_server_tools", list_mcp_server_tools);
  table.set_handler("list_mcp_knowledge_tool_options", list_mcp_knowledge_tool_options);
  table.set_handler("refresh_mcp_server_tools", refresh_mcp_server_tools);
  table.set_handler("test_enable_refresh_mcp_server", test_enable_refresh_mcp_server);
}

}  // namespace mcp
