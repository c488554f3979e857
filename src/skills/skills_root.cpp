// The skills root: the stored folder setting or the default under the data
// directory.
#include "skills/skills_root.h"

#include <optional>
#include <string>

#include "platform/sqlite.h"

namespace skills {

std::filesystem::path skills_root_dir(const sqlite::Connection& connection, const std::filesystem::path& data_dir) {
  auto stored = connection.query_optional(
      "SELECT value FROM app_settings WHERE key = ?1",
      [](const sqlite::Statement& row) { return row.checked_text(0); }, "skills_dir");
  if (stored.ok() && stored->has_value() && (*stored)->ok()) return std::filesystem::path((*stored)->value());
  return data_dir / "skills";
}

}  // namespace skills
