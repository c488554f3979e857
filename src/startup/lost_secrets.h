// Saved secrets that no longer open. Every secret is sealed under the
// install's key file; when that file is deleted (or the data folder is
// restored without it) a new key is made at the next start and everything
// sealed before turns unreadable. The program still starts, but says so
// plainly: at start in the log, and on the page through the status answer,
// which names each secret that has to be entered again. Nothing sealed is
// deleted, so putting the old key file back recovers it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace boot {

/// One record whose stored secret does not open.
struct LostSecret {
  std::string kind;  // "provider", "modelSettings", "channel", "mcpServer" or "knowledgeSource"
  std::string id;    // the record's id ("" for the legacy model settings)
  std::string name;  // as the interface shows the record
};

/// How many stored values are sealed (provider keys, the legacy key setting,
/// channel credentials, MCP environments, knowledge-source keys and
/// headers). Reads the database only. Fails with the database's text.
Result<int64_t> count_sealed_values(const sqlite::Connection& connection);

/// Runs before anything asks for the secret store at start: when the key
/// file of `data_dir` is missing while sealed values exist, logs an ERROR
/// saying they cannot be opened any more, then loads (and so creates) the
/// store. Fails with the store's or the database's text.
Status check_secret_key(const sqlite::Connection& connection, const std::filesystem::path& data_dir);

/// Every record holding a sealed value that does not open under the
/// install's key, in the order providers, legacy settings (only when there
/// is no provider row), channels, MCP servers, knowledge sources. Fails with
/// the database's text.
Result<std::vector<LostSecret>> find_lost_secrets(const sqlite::Connection& connection,
                                                  const std::filesystem::path& data_dir, bool is_zh);

/// [{"kind","id","name"}, ...]
json lost_secrets_json(const std::vector<LostSecret>& lost);

}  // namespace boot
