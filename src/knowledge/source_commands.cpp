// Creating knowledge sources.
#include "knowledge/source_commands.h"

#include <string>

#include "app/app_state.h"
#include "knowledge/source_rules.h"
#include "knowledge/source_secret.h"
#include "platform/clock.h"
#include "platform/ids.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace knowledge {

Result<json> create_knowledge_source(AppState& state, const KnowledgeSourceInput& input) {
  auto db = TRY(state.db.lock());
  TRY(validate_source_input(input));
  TRY(check_mcp_source_tool(*db, input));
  SplitConfig split = TRY(split_source_config(input.config_json));

  const std::string id = ids::new_prefixed_id("knowledge_source");
  const int64_t now = util::now_ms();
  TRY(db->execute(
      "INSERT INTO knowledge_sources (id, name, description, source_type, enabled, retrieval_mode, config_json, "
      "timeout_ms, top_k, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
      id, text::trim(input.name), text::trim(input.description), text::trim(input.source_type), input.enabled,
      text::trim(input.retrieval_mode), split.config_json, clamp_source_timeout_ms(input.timeout_ms),
      clamp_source_top_k(input.top_k), now, now));
  if (split.api_key) TRY(store_source_api_key(*db, state.data_dir_path, id, *split.api_key));
  KnowledgeSource source = TRY(load_source(*db, id));
  db.release();
  return source_to_json(strip_api_key(std::move(source)));
}

}  // namespace knowledge
