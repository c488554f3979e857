// Mirroring discovered tools into the skill catalogue.
#include "mcp/tool_mirroring.h"

#include <set>

#include "mcp/skill_metadata.h"
#include "platform/clock.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace mcp {

namespace {

// Keeps rows of the skills table in step with the tool list of one MCP server. A sync reads the
// server's rows keyed by tool name, picks an identity for each tool, upserts it, then reads the
// rows again and deletes those whose id this pass did not write. Ownership rests on the serverId
// inside the metadata JSON, tested in SQL when a name is chosen or a row overwritten, and on the
// parsed metadata when rows are looked up for one server.
template <class... Params>
Result<std::vector<skills::SkillRecord>> query_skill_rows(const sqlite::Connection& connection, std::string_view where,
                                                          const Params&... params) {
  std::string sql = "SELECT " + std::string(skills::kSkillColumns) + " FROM skills " + std::string(where);
  auto rows = TRY(connection.query_all(sql, skills::map_skill_row, params...));
  std::vector<skills::SkillRecord> records;
  records.reserve(rows.size());
  // Mapping a row can fail by itself. The first such failure ends the whole query, so a caller
  // gets either the full list or an error.
  for (auto& row : rows) records.push_back(TRY(std::move(row)));
  return records;
}

// The first name of the series that no other skill holds, neither as its
// name nor through the id the name makes: a new row must never land on a
// script skill whose id happens to match, nor on another server's mirror.
// Rows of this server do not block a name (tools whose names sanitise alike
// share one row).
Result<std::string> free_skill_name(const sqlite::Connection& connection, const McpServer& server,
                                    const std::string& candidate) {
  std::string name = candidate;
  // The suffix is appended to the original candidate, not to the last attempt: mcp_a_b, then
  // mcp_a_b_2, then mcp_a_b_3.
  for (int counter = 2;; ++counter) {
    // The CASE gives the server id for an mcp row with valid JSON and NULL for anything else,
    // which also keeps json_extract away from malformed metadata. IS compares NULL like a value,
    // so a script skill gives NOT (NULL IS ?3), which is true, and blocks the name. With "=" the
    // condition would be NULL and that skill would be overlooked.
    auto taken = TRY(connection.query_optional(
        "SELECT 1 FROM skills WHERE (name = ?1 OR id = ?2) AND NOT ((CASE WHEN handler_type = 'mcp' AND "
        "json_valid(metadata) = 1 THEN json_extract(metadata, '$.serverId') END) IS ?3)",
        [](const sqlite::Statement&) { return true; }, name, "skill_" + name, server.id));
    if (!taken) return name;
    name = candidate + "_" + std::to_string(counter);
  }
}

// The LIKE filter matches raw metadata text and only narrows the candidates; a row counts as this
// server's when its parsed serverId is equal.
bool mirrors_server(const skills::SkillRecord& row, std::string_view server_id) {
  if (!row.metadata) return false;
  auto metadata = parse_skill_metadata(*row.metadata);
  return metadata.ok() && metadata->serverId == server_id;
}

// The columns that an existing row carries through a sync unchanged, and the values a new row
// starts with.
struct RowIdentity {
  std::string id;
  std::string name;
  bool enabled = true;
};

// A known tool is found by its exact name and keeps its stored id and name, even when the server
// has been renamed since. `existing` is a snapshot from before the loop, so a row written earlier
// in the same sync is not found here.
Result<RowIdentity> identity_for(const sqlite::Connection& connection, const McpServer& server, const McpTool& tool,
                                 const std::map<std::string, skills::SkillRecord>& existing) {
  if (auto found = existing.find(tool.name); found != existing.end()) {
    return RowIdentity{found->second.id, found->second.name, found->second.enabled};
  }
  std::string name = TRY(free_skill_name(
      connection, server, "mcp_" + sanitize_name_part(server.name) + "_" + sanitize_name_part(tool.name)));
  // The id is derived from the final name, suffix included, which is why free_skill_name tests
  // both columns.
  return RowIdentity{"skill_" + name, name, true};
}

// The update branch only touches a row that mirrors this server: a row that
// appeared under the id since it was chosen is left alone and the sync
// fails rather than take it over.
Status upsert_tool_row(const sqlite::Connection& connection, const McpServer& server, const McpTool& tool,
                       const RowIdentity& row, int64_t now) {
  // The VALUES list follows the column order of kSkillColumns, so a change there must be matched
  // here. The SET list leaves out enabled and created_at, so on a conflict the bound values for
  // them are ignored and the stored ones stand.
  int64_t written = TRY(connection.execute(
      "INSERT INTO skills (" + std::string(skills::kSkillColumns) +
          ") VALUES (?1, ?2, ?3, ?4, ?5, 'mcp', ?6, NULL, NULL, NULL, NULL, NULL, ?7, ?8, ?9) "
          "ON CONFLICT(id) DO UPDATE SET name = excluded.name, description = excluded.description, "
          "parameters_schema = excluded.parameters_schema, handler_type = 'mcp', "
          "permission_level = excluded.permission_level, metadata = excluded.metadata, "
          "updated_at = excluded.updated_at "
          "WHERE (CASE WHEN skills.handler_type = 'mcp' AND json_valid(skills.metadata) = 1 "
          "THEN json_extract(skills.metadata, '$.serverId') END) IS ?10",
      row.id, row.name, mirrored_description(tool, server.name), row.enabled, schema_text(tool),
      server.permission_level, write_skill_metadata(server.id, server.name, tool.name), now, now, server.id));
  // When the id exists but the WHERE does not hold, SQLite updates nothing and raises no error;
  // the zero count is the only sign of it.
  if (written == 0) return fail("The skill " + row.id + " is not a tool of this MCP server; it was left unchanged.");
  return {};
}

}  // namespace

std::string sanitize_name_part(std::string_view input) {
  std::string mapped;
  size_t pos = 0;
  while (pos < input.size()) {
    // decode_at moves pos past the character it reads, so a character of several bytes becomes one
    // underscore.
    char32_t c = text::decode_at(input, pos);
    if (c >= U'A' && c <= U'Z') {
      mapped += static_cast<char>(c - U'A' + U'a');
    } else if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'_') {
      mapped += static_cast<char>(c);
    } else {
      mapped += '_';
    }
  }
  std::string joined;
  size_t start = 0;
  // Leading, trailing and doubled underscores give pieces with end == start, which are dropped.
  // "Get--File 2" is mapped to "get__file_2" and joined as "get_file_2".
  while (start <= mapped.size()) {
    size_t end = mapped.find('_', start);
    if (end == std::string::npos) end = mapped.size();
    if (end > start) {
      if (!joined.empty()) joined += '_';
      joined.append(mapped, start, end - start);
    }
    start = end + 1;
  }
  return joined.empty() ? "tool" : joined;
}

// A blank description falls back to a generated one. For tool "read" of server "files" that is
// "MCP tool read from files", while " Reads a file " becomes "Reads a file (MCP: files / read)".
std::string mirrored_description(const McpTool& tool, std::string_view server_name) {
  std::string trimmed = text::trim(tool.description);
  if (trimmed.empty()) return "MCP tool " + tool.name + " from " + std::string(server_name);
  return trimmed + " (MCP: " + std::string(server_name) + " / " + tool.name + ")";
}

Result<std::map<std::string, skills::SkillRecord>> server_skills_by_tool(const sqlite::Connection& connection,
                                                                         std::string_view server_id) {
  auto rows = TRY(query_skill_rows(connection, "WHERE handler_type = 'mcp' AND metadata LIKE ?1 ESCAPE '\\'",
                                   server_skill_pattern(server_id)));
  std::map<std::string, skills::SkillRecord> by_tool;
  for (auto& row : rows) {
    if (!row.metadata) continue;
    auto metadata = parse_skill_metadata(*row.metadata);
    // SQLite's LIKE ignores ASCII case by default, so the pattern alone could let in a server id
    // that differs only in case.
    if (!metadata.ok() || metadata->serverId != server_id) continue;
    by_tool.insert_or_assign(metadata->toolName, std::move(row));
  }
  return by_tool;
}

Result<std::vector<skills::SkillRecord>> list_server_skills(const sqlite::Connection& connection,
                                                            std::string_view server_id) {
  auto rows = TRY(query_skill_rows(connection,
                                   "WHERE handler_type = 'mcp' AND metadata LIKE ?1 ESCAPE '\\' ORDER BY name ASC",
                                   server_skill_pattern(server_id)));
  // Erasing keeps the order of the remaining rows, so the sort by name done in SQL still holds.
  std::erase_if(rows, [&](const skills::SkillRecord& row) { return !mirrors_server(row, server_id); });
  return rows;
}

// Rows are deleted by the ids that passed the exact metadata check, so the LIKE pattern alone
// never decides a deletion.
Status delete_server_skills(const sqlite::Connection& connection, std::string_view server_id) {
  for (const auto& [tool_name, skill] : TRY(server_skills_by_tool(connection, server_id))) {
    TRY(connection.execute("DELETE FROM skills WHERE id = ?1", skill.id));
  }
  return {};
}

Result<std::vector<skills::SkillRecord>> list_mcp_skills(const sqlite::Connection& connection) {
  return query_skill_rows(connection, "WHERE handler_type = 'mcp' ORDER BY name ASC");
}

Status sync_tools_to_skills(const sqlite::Connection& connection, const McpServer& server,
                            const std::vector<McpTool>& tools) {
  // One timestamp serves the whole pass, so all rows it writes share the same updated_at.
  const int64_t now = util::now_ms();
  auto existing = TRY(server_skills_by_tool(connection, server.id));
  std::set<std::string> kept;
  for (const McpTool& tool : tools) {
    RowIdentity row = TRY(identity_for(connection, server, tool, existing));
    // Two new tools such as "a-b" and "a.b" get the same id; the set holds it once and the row
    // describes the later tool.
    kept.insert(row.id);
    TRY(upsert_tool_row(connection, server, tool, row, now));
  }
  auto after = TRY(server_skills_by_tool(connection, server.id));
  for (const auto& [tool_name, skill] : after) {
    // Compared by id and not by tool name, because a row shared by two tools carries only the last
    // one's name.
    if (kept.count(skill.id) != 0) continue;
    TRY(connection.execute("DELETE FROM skills WHERE id = ?1", skill.id));
  }
  return {};
}

}  // namespace mcp
