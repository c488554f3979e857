// Knowledge-source input rules and the configuration split.
#include "knowledge/source_rules.h"

#include <algorithm>
#include <array>

#include "platform/json.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace knowledge {

namespace {

constexpr std::array<std::string_view, 4> kRetrievalModes{"auto", "tool_only", "disabled", "manual_sync"};

// The comparison is exact: "HTTP" is refused, and blanks must be trimmed by the caller.
bool is_source_type(std::string_view type) { return type == "http" || type == "mcp"; }

bool is_retrieval_mode(std::string_view mode) {
  return std::find(kRetrievalModes.begin(), kRetrievalModes.end(), mode) != kRetrievalModes.end();
}

}  // namespace

// Trimming happens on views for the comparison only. An input type of " http " passes and still
// holds its blanks afterwards.
Status validate_source_input(const KnowledgeSourceInput& input) {
  if (text::trim_view(input.name).empty()) return fail("Knowledge source name is required.");
  if (!is_source_type(text::trim_view(input.source_type))) return fail("Knowledge source type must be http or mcp.");
  if (!is_retrieval_mode(text::trim_view(input.retrieval_mode))) return fail("Invalid knowledge source retrieval mode.");
  // The split result is discarded; the call serves only to report a configuration that cannot be
  // split.
  TRY(split_source_config(input.config_json));
  return {};
}

Status check_mcp_source_tool(const sqlite::Connection& connection, const KnowledgeSourceInput& input) {
  if (text::trim_view(input.source_type) != "mcp") return {};
  json config = TRY(jsonx::parse(input.config_json));
  // A missing "skillId", one that is not usable as a string and a blank one all end in the same
  // error below.
  std::string skill_id = text::trim(jsonx::get_string(config, "skillId").value_or(""));
  if (skill_id.empty()) return fail("MCP knowledge source requires a synced MCP tool.");
  // EXISTS answers exactly one row, 0 or 1, so an unknown id is not a database error. The handler
  // type keeps skills of other kinds from passing.
  int64_t found =
      TRY(connection.query_int("SELECT EXISTS(SELECT 1 FROM skills WHERE id = ?1 AND handler_type = 'mcp')", skill_id));
  if (found != 1) return fail("Selected MCP tool was not found. Refresh MCP tools first.");
  return {};
}

Result<SplitConfig> split_source_config(std::string_view config_json) {
  std::string_view trimmed = text::trim_view(config_json);
  if (trimmed.empty()) return SplitConfig{"{}", std::nullopt};
  json parsed = TRY(jsonx::parse(trimmed));
  if (!parsed.is_object()) return fail("Knowledge source config must be a JSON object.");
  SplitConfig split;
  if (auto key = jsonx::get_string(parsed, "apiKey")) {
    std::string trimmed_key = text::trim(*key);
    // A blank key leaves `api_key` unset, so callers cannot tell it from a missing one.
    if (!trimmed_key.empty()) split.api_key = std::move(trimmed_key);
  }
  sorted_json config = jsonx::sorted(parsed);
  // Done whether or not a key was taken above, so an "apiKey" of 5 does not stay in the stored
  // text either.
  config.erase("apiKey");
  split.config_json = jsonx::dump(config);
  return split;
}

// Out-of-range values are moved to the nearer limit, not refused: 500 becomes 1000 and 60000
// becomes 30000.
int64_t clamp_source_timeout_ms(int64_t timeout_ms) {
  return std::clamp(timeout_ms, kMinSourceTimeoutMs, kMaxSourceTimeoutMs);
}

// Likewise 0 becomes 1 and 50 becomes 12.
int64_t clamp_source_top_k(int64_t top_k) { return std::clamp(top_k, kMinSourceTopK, kMaxSourceTopK); }

}  // namespace knowledge
