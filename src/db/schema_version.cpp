// Reading and writing the stored schema version.
#include "db/schema_version.h"

#include <charconv>
#include <string>

#include "db/settings_store.h"

namespace db {

int64_t parse_schema_version(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // "+-1" must not slip through as -1 once the plus sign is gone.
    if (!text.empty() && text.front() == '-') return 0;
  }
  int64_t version = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), version);
  if (error != std::errc{} || end != text.data() + text.size()) return 0;
  return version;
}

int64_t read_schema_version(const sqlite::Connection& connection) {
  return parse_schema_version(settings::get_app_setting_or(connection, "schema_version", "0"));
}

Status write_schema_version(const sqlite::Connection& connection, int64_t version) {
  return settings::upsert_app_setting(connection, "schema_version", std::to_string(version));
}

}  // namespace db
