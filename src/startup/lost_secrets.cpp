// Finding the saved secrets that no longer open, and the start-up check
// before a missing key file is replaced.
#include "startup/lost_secrets.h"

#include <algorithm>

#include "channels/credential_secrets.h"
#include "knowledge/source_record.h"
#include "knowledge/source_secret.h"
#include "logs/log.h"
#include "mcp/env_secrets.h"
#include "models/provider_record.h"
#include "platform/paths.h"
#include "platform/secret_store.h"
#include "platform/sqlite.h"
#include "sessions/channel_label.h"
#include "settings/api_keys.h"
#include "settings/base_url_credentials.h"

namespace boot {

namespace {

constexpr const char* kArea = "boot";

/// Three texts of one row: id, name and the stored value.
struct Row {
  std::string id;
  std::string name;
  std::string stored;
};

// Every query passed to rows() must select id, name and the sealed value in this order, as the
// columns are read by position.
Row read_row(const sqlite::Statement& statement) {
  return Row{statement.column_text(0), statement.column_text(1), statement.column_text(2)};
}

Result<std::vector<Row>> rows(const sqlite::Connection& connection, std::string_view sql) {
  return connection.query_all(sql, read_row);
}

// Tries each sealed provider key, then each sealed base address, and looks at the legacy settings
// only when the provider table is empty. The key pattern is anchored at the start because the
// whole value is sealed, while an address may carry the sealed part anywhere inside it.
Status add_providers(const sqlite::Connection& connection, bool is_zh, std::vector<LostSecret>& lost) {
  auto providers = TRY(rows(connection,
                            "SELECT id, name, api_key FROM model_providers WHERE api_key LIKE 'enc:v1:%' "
                            "ORDER BY is_default DESC, updated_at DESC"));
  for (const Row& row : providers) {
    // The opened text is dropped at once; only whether it opens matters here.
    if (settings::open_api_key(connection, row.stored).ok()) continue;
    lost.push_back({"provider", row.id, settings::localize_provider_name(row.name, is_zh)});
  }
  // Credentials sealed inside a base address are lost the same way.
  auto addresses = TRY(rows(connection,
                            "SELECT id, name, base_url FROM model_providers WHERE base_url LIKE '%enc:v1:%' "
                            "ORDER BY is_default DESC, updated_at DESC"));
  for (const Row& row : addresses) {
    if (settings::open_base_url(connection, row.stored).ok()) continue;
    // A provider whose key and address both fail is listed once. Comparing ids alone is enough
    // because find_lost_secrets runs this function first, so the list holds nothing but providers
    // at this point.
    bool listed = std::any_of(lost.begin(), lost.end(), [&](const LostSecret& s) { return s.id == row.id; });
    if (!listed) lost.push_back({"provider", row.id, settings::localize_provider_name(row.name, is_zh)});
  }
  // The legacy setting is what requests use only while no provider exists.
  if (TRY(connection.query_int("SELECT COUNT(*) FROM model_providers")) > 0) return {};
  auto legacy = TRY(connection.query_optional(
      "SELECT value FROM app_settings WHERE key = 'model_api_key'",
      [](const sqlite::Statement& statement) { return statement.column_text(0); }));
  auto legacy_url = TRY(connection.query_optional(
      "SELECT value FROM app_settings WHERE key = 'model_base_url'",
      [](const sqlite::Statement& statement) { return statement.column_text(0); }));
  // A setting that is absent is not lost. The two legacy values share one entry, so a failing key
  // and a failing address still give a single line.
  const bool key_lost = legacy && !settings::open_api_key(connection, *legacy).ok();
  const bool url_lost = legacy_url && !settings::open_base_url(connection, *legacy_url).ok();
  if (key_lost || url_lost) lost.push_back({"modelSettings", "", is_zh ? "模型设置" : "Model settings"});
  return {};
}

Status add_channels(const sqlite::Connection& connection, bool is_zh, std::vector<LostSecret>& lost) {
  auto found = TRY(connection.query_all(
      "SELECT id, channel_type, name, config_json FROM channels WHERE config_json LIKE '%enc:v1:%' "
      "ORDER BY channel_type",
      [](const sqlite::Statement& statement) {
        // The Row is filled by hand because channel_type sits in column 1, so name and config come
        // from columns 2 and 3. The type travels beside it for the display name.
        return std::pair(Row{statement.column_text(0), statement.column_text(2), statement.column_text(3)},
                         statement.column_text(1));
      }));
  for (const auto& [row, type] : found) {
    if (channels::open_config_json(connection, row.stored).ok()) continue;
    lost.push_back({"channel", row.id, history::channel_display_name(type, row.name, is_zh)});
  }
  return {};
}

Status add_mcp_servers(const sqlite::Connection& connection, std::vector<LostSecret>& lost) {
  auto servers = TRY(
      rows(connection, "SELECT id, name, env_json FROM mcp_servers WHERE env_json LIKE '%enc:v1:%' ORDER BY name"));
  for (const Row& row : servers) {
    if (mcp::open_env_json(connection, row.stored).ok()) continue;
    lost.push_back({"mcpServer", row.id, row.name});
  }
  return {};
}

// Takes in HTTP sources with a sealed part in their config as well as those with a row in the
// separate secrets table. All rows are read into a vector first, so attach_source_api_key, which
// gets the same connection, is not called in the middle of this select.
Status add_knowledge_sources(const sqlite::Connection& connection, const std::filesystem::path& data_dir,
                             std::vector<LostSecret>& lost) {
  auto statement = TRY(connection.prepare(
      std::string("SELECT ") + knowledge::kSourceColumns +
      " FROM knowledge_sources WHERE source_type = 'http' AND (config_json LIKE '%enc:v1:%' OR id IN "
      "(SELECT source_id FROM knowledge_source_secrets)) ORDER BY name"));
  std::vector<knowledge::KnowledgeSource> sources;
  while (TRY(statement.step())) sources.push_back(TRY(knowledge::map_source_row(statement)));
  for (auto& source : sources) {
    // Copied before the call below, which takes the source by move and leaves nothing dependable
    // to report from.
    std::string id = source.id;
    std::string name = source.name;
    if (knowledge::attach_source_api_key(connection, data_dir, std::move(source)).ok()) continue;
    lost.push_back({"knowledgeSource", std::move(id), std::move(name)});
  }
  return {};
}

/// A JSON text whose ":", "=" and blanks are escaped, so no part of it reads
/// as "name: value" to the log's masking.
std::string masking_proof(const std::string& value) {
  const std::string quoted = jsonx::dump(json(value));
  std::string out;
  out.reserve(quoted.size());
  for (char c : quoted) {
    if (c == ':') {
      out += "\\u003a";
    } else if (c == '=') {
      out += "\\u003d";
    } else if (c == ' ') {
      out += "\\u0020";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Adds up values, not rows: a provider with both a sealed key and a sealed address counts as two.
// Each COUNT gives 0 on an empty table, so the sum is never NULL.
Result<int64_t> count_sealed_values(const sqlite::Connection& connection) {
  return connection.query_int(
      "SELECT (SELECT COUNT(*) FROM model_providers WHERE api_key LIKE 'enc:v1:%') "
      "+ (SELECT COUNT(*) FROM app_settings WHERE key = 'model_api_key' AND value LIKE 'enc:v1:%') "
      "+ (SELECT COUNT(*) FROM model_providers WHERE base_url LIKE '%enc:v1:%') "
      "+ (SELECT COUNT(*) FROM app_settings WHERE key = 'model_base_url' AND value LIKE '%enc:v1:%') "
      "+ (SELECT COUNT(*) FROM channels WHERE config_json LIKE '%enc:v1:%') "
      "+ (SELECT COUNT(*) FROM mcp_servers WHERE env_json LIKE '%enc:v1:%') "
      "+ (SELECT COUNT(*) FROM knowledge_sources WHERE config_json LIKE '%enc:v1:%') "
      "+ (SELECT COUNT(*) FROM knowledge_source_secrets)");
}

Result<std::vector<LostSecret>> check_secret_key(const sqlite::Connection& connection,
                                                 const std::filesystem::path& data_dir) {
  const std::filesystem::path key_file = data_dir / secrets::kKeyFileName;
  std::error_code ec;
  // Looked up before the store is loaded, since loading creates the file and would hide that it
  // was missing. The link itself is examined, so a dangling symlink counts as present; a status
  // that cannot be read counts as missing.
  const bool key_exists = std::filesystem::exists(std::filesystem::symlink_status(key_file, ec));
  // Wrapped in a lambda so that each TRY inside leaves only the lambda, and every failure reaches
  // the single place below that logs the failed check. If counting fails, the store is not loaded,
  // so no new key is made on that path.
  auto checked = [&]() -> Result<std::vector<LostSecret>> {
    if (!key_exists) {
      const int64_t sealed = TRY(count_sealed_values(connection));
      if (sealed > 0) {
        logs::error(kArea, "the secret key file " + paths::display(key_file) + " is missing, but " +
                               std::to_string(sealed) +
                               " saved records hold secrets sealed under it; a new key is made, and those secrets "
                               "must be entered again (or the old key file put back)");
      }
    }
    TRY(secrets::for_data_dir(data_dir));
    // The log always gets the English names, whatever the interface language.
    return find_lost_secrets(connection, data_dir, false);
  }();
  if (!checked.ok()) {
    logs::warn(kArea, std::string(kSecretCheckMark) + "failed: " + checked.error());
    return checked;
  }
  const std::string line = secret_check_line(checked.value());
  if (checked->empty()) {
    logs::info(kArea, line);
  } else {
    logs::warn(kArea, line);
  }
  return checked;
}

std::string secret_check_line(const std::vector<LostSecret>& lost) {
  std::string line(kSecretCheckMark);
  if (lost.empty()) return line + "every saved secret opens";
  line += "saved secrets that cannot be opened and must be entered again: [";
  for (size_t i = 0; i < lost.size(); ++i) {
    if (i > 0) line += ",";
    line += "{\"kind\":" + masking_proof(lost[i].kind) + ",\"id\":" + masking_proof(lost[i].id) +
            ",\"name\":" + masking_proof(lost[i].name) + "}";
  }
  return line + "]";
}

// The helpers append to one shared list, so the call order is the order of the result, and
// providers must stay first for their duplicate test. The first query that fails discards what was
// gathered, so a caller never gets a partial list.
Result<std::vector<LostSecret>> find_lost_secrets(const sqlite::Connection& connection,
                                                  const std::filesystem::path& data_dir, bool is_zh) {
  std::vector<LostSecret> lost;
  TRY(add_providers(connection, is_zh, lost));
  TRY(add_channels(connection, is_zh, lost));
  TRY(add_mcp_servers(connection, lost));
  TRY(add_knowledge_sources(connection, data_dir, lost));
  return lost;
}

}  // namespace boot
