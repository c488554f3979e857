// Retention rules of `app_logs`.
#include "logs/prune.h"

#include <limits>

#include "platform/sqlite.h"

namespace logs {

namespace {

int64_t age_cutoff(int64_t now_ms) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (now_ms < kMin + kLogMaxAgeMs) return kMin;
  return now_ms - kLogMaxAgeMs;
}

}  // namespace

Status prune_app_logs(const sqlite::Connection& connection, bool age_step, int64_t now_ms) {
  if (age_step) TRY(connection.execute("DELETE FROM app_logs WHERE created_at < ?1", age_cutoff(now_ms)));
  int64_t count = TRY(connection.query_int("SELECT COUNT(*) FROM app_logs"));
  if (count < kLogCapTrigger) return {};
  TRY(connection.execute(
      "DELETE FROM app_logs WHERE id IN ( SELECT id FROM app_logs ORDER BY created_at DESC LIMIT -1 OFFSET ?1 )",
      kLogKeepNewest));
  return {};
}

}  // namespace logs
