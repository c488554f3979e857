// Saved secrets that no longer open. Every secret is sealed under the
// install's key file; when that file is deleted (or the data folder is
// restored without it) a new key is made at the next start and everything
// sealed before turns unreadable. The program still starts, but says so
// plainly: at start in the log, in a line the page reads back to name each
// secret that has to be entered again. Nothing sealed is deleted, so putting
// the old key file back recovers it.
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

/// What the page looks for in the log to find the newest check.
inline constexpr std::string_view kSecretCheckMark = "secret check: ";

/// Runs before anything asks for the secret store at start: when the key
/// file of `data_dir` is missing while sealed values exist, logs an ERROR
/// saying they cannot be opened any more, then loads (and so creates) the
/// store and logs one "boot" line beginning with kSecretCheckMark (see
/// secret_check_line). Answers the secrets that do not open. Fails with the
/// store's or the database's text, after logging the check line that says
/// the check failed.
Result<std::vector<LostSecret>> check_secret_key(const sqlite::Connection& connection,
                                                 const std::filesystem::path& data_dir);

/// The check line of one start, written at every start so the newest one
/// always speaks for the running program: with lost secrets, kSecretCheckMark,
/// a sentence and their list as JSON ([{"kind","id","name"}, ...]) in which
/// every ":", "=" and blank inside a text is written as a \u escape, so the
/// log's masking, which looks for "name: value" and "name=value", leaves the
/// list whole whatever the names hold.
std::string secret_check_line(const std::vector<LostSecret>& lost);

/// Every record holding a sealed value that does not open under the
/// install's key, in the order providers, legacy settings (only when there
/// is no provider row), channels, MCP servers, knowledge sources. Fails with
/// the database's text.
Result<std::vector<LostSecret>> find_lost_secrets(const sqlite::Connection& connection,
                                                  const std::filesystem::path& data_dir, bool is_zh);


}  // namespace boot
