// Listing, creating, updating and deleting knowledge sources.
#include "knowledge/source_commands.h"

#include <optional>
#include <string>

#include "app/app_state.h"
#include "knowledge/source_rules.h"
#include "knowledge/source_secret.h"
#include "platform/clock.h"
#include "platform/ids.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace knowledge {

namespace {

/// A key that an older stored configuration still carries in clear.
std::optional<std::string> key_left_in_config(std::string_view config_json) {
  auto parsed = jsonx::parse(config_json);
  // A configuration that does not parse counts as carrying no key, so this lookup itself cannot
  // fail an update.
  if (!parsed.ok()) return std::nullopt;
  auto key = jsonx::get_string(parsed.value(), "apiKey");
  if (!key) return std::nullopt;
  std::string trimmed = text::trim(*key);
  // A key of spaces only counts as none, while " k1 " gives "k1". Otherwise an update without a
  // new key would store a blank one over the key already kept.
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

/// The source as the page sees it: no key, credential headers masked.
json page_json(const std::filesystem::path& data_dir, KnowledgeSource source) {
  // `source` is the function's own copy, so stripping and masking change the answer and leave the
  // stored row as it is.
  source = strip_api_key(std::move(source));
  source.config_json = page_source_headers(data_dir, source.config_json);
  return source_to_json(source);
}

}  // namespace

Result<json> list_knowledge_sources(AppState& state) {
  auto db = TRY(state.db.lock());
  auto statement = TRY(db->prepare(std::string("SELECT ") + kSourceColumns +
                                   " FROM knowledge_sources ORDER BY enabled DESC, updated_at DESC, name ASC"));
  // Starting from an array makes an empty table answer [] and not null.
  json out = json::array();
  while (TRY(statement.step())) out.push_back(page_json(state.data_dir_path, TRY(map_source_row(statement))));
  return out;
}

Result<json> create_knowledge_source(AppState& state, const KnowledgeSourceInput& input) {
  auto db = TRY(state.db.lock());
  TRY(validate_source_input(input));
  TRY(check_mcp_source_tool(*db, input));
  SplitConfig split = TRY(split_source_config(input.config_json));
  // A new source has no earlier configuration for its headers to refer to, so "{}" stands in the
  // place where an update passes the stored one.
  split.config_json = TRY(seal_source_headers(state.data_dir_path, split.config_json, "{}"));

  const std::string id = ids::new_prefixed_id("knowledge_source");
  // Read once and bound twice, so a new source has equal creation and update times.
  const int64_t now = util::now_ms();
  TRY(db->execute(
      "INSERT INTO knowledge_sources (id, name, description, source_type, enabled, retrieval_mode, config_json, "
      "timeout_ms, top_k, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
      id, text::trim(input.name), text::trim(input.description), text::trim(input.source_type), input.enabled,
      text::trim(input.retrieval_mode), split.config_json, clamp_source_timeout_ms(input.timeout_ms),
      clamp_source_top_k(input.top_k), now, now));
  if (split.api_key) TRY(store_source_api_key(*db, state.data_dir_path, id, *split.api_key));
  // The row is read back instead of being built from the input, so the answer shows the trimmed
  // texts and clamped numbers that were really stored.
  KnowledgeSource source = TRY(load_source(*db, id));
  db.release();
  return page_json(state.data_dir_path, std::move(source));
}

Result<json> update_knowledge_source(AppState& state, std::string_view id, const KnowledgeSourceInput& input) {
  auto db = TRY(state.db.lock());
  TRY(validate_source_input(input));
  TRY(check_mcp_source_tool(*db, input));
  SplitConfig split = TRY(split_source_config(input.config_json));
  // Must come before the UPDATE, which overwrites config_json: the old text is needed to seal the
  // headers and may hold the last copy of a key. An unknown id already ends here.
  KnowledgeSource current = TRY(load_source(*db, id));
  split.config_json = TRY(seal_source_headers(state.data_dir_path, split.config_json, current.config_json));
  // A key in the input wins, then one left in the old configuration. With neither, `key` stays
  // empty and the stored key is not touched.
  std::optional<std::string> key = split.api_key ? split.api_key : key_left_in_config(current.config_json);

  int64_t changed = TRY(db->execute(
      "UPDATE knowledge_sources SET name = ?2, description = ?3, source_type = ?4, enabled = ?5, retrieval_mode = ?6, "
      "config_json = ?7, timeout_ms = ?8, top_k = ?9, updated_at = ?10 WHERE id = ?1",
      id, text::trim(input.name), text::trim(input.description), text::trim(input.source_type), input.enabled,
      text::trim(input.retrieval_mode), split.config_json, clamp_source_timeout_ms(input.timeout_ms),
      clamp_source_top_k(input.top_k), util::now_ms()));
  // Returning here keeps a key from being stored for a row that was not updated.
  if (changed == 0) return fail("Knowledge source not found.");
  if (key) TRY(store_source_api_key(*db, state.data_dir_path, id, *key));
  KnowledgeSource source = TRY(load_source(*db, id));
  // The row is already copied into `source` and page_json takes no database, so the lock can end
  // here.
  db.release();
  return page_json(state.data_dir_path, std::move(source));
}

Result<json> delete_knowledge_source(AppState& state, std::string_view id) {
  auto db = TRY(state.db.lock());
  TRY(db->execute("DELETE FROM knowledge_sources WHERE id = ?1", id));
  return json(nullptr);
}

}  // namespace knowledge
