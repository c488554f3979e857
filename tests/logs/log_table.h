// The `app_logs` table as the database schema creates it, for tests that
// need a log database without the whole schema.
#pragma once

#include <string_view>

namespace logs_test {

inline constexpr std::string_view kCreateAppLogs =
    "CREATE TABLE IF NOT EXISTS app_logs ("
    " id TEXT PRIMARY KEY,"
    " level TEXT NOT NULL CHECK (level IN ('ERROR', 'WARN', 'INFO')),"
    " area TEXT NOT NULL,"
    " message TEXT NOT NULL,"
    " detail TEXT NOT NULL DEFAULT '',"
    " source TEXT NOT NULL DEFAULT 'backend',"
    " request_id TEXT,"
    " created_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_app_logs_created_at ON app_logs(created_at DESC);"
    "CREATE INDEX IF NOT EXISTS idx_app_logs_level_created ON app_logs(level, created_at DESC);"
    "CREATE INDEX IF NOT EXISTS idx_app_logs_area_created ON app_logs(area, created_at DESC);";

}  // namespace logs_test
