// The log writer: the process-wide log path cell, the write counter, one
// stored entry per call, and the standard-error helpers of the call sites.
#include "logs/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/clock.h"
#include "platform/ids.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace logs {

namespace {

// Set once during setup, then read lock-free by every writer thread.
struct PathCell {
  std::once_flag once;
  std::filesystem::path path;
  std::atomic<bool> is_set{false};
};

PathCell& path_cell() {
  // Never destroyed: a detached job may still write a line while the
  // process's static objects are being torn down.
  static auto* cell = new PathCell();
  return *cell;
}

const std::filesystem::path* log_path() {
  PathCell& cell = path_cell();
  return cell.is_set.load(std::memory_order_acquire) ? &cell.path : nullptr;
}

std::atomic<uint64_t> written_entries{0};

// Invalid UTF-8 is replaced first so that the character limit and every later
// reader of the table see one well-formed text.
std::string stored_message(std::string_view level, std::string_view message) {
  std::string text = redact(text::to_valid_utf8(message));
  if (level != "ERROR" || text::char_count(text) <= kErrorMaxChars) return text;
  std::string cut = text::take_chars(text, kErrorMaxChars);
  cut.append(kTruncatedMark);
  return cut;
}

void emit_line(std::string_view level, std::string_view area, std::string_view message) {
  std::string line = "[KR::";
  line.append(area).append(" ").append(level).append("] ").append(redact(message)).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  write(level, area, message);
}

}  // namespace

void set_log_path(const std::filesystem::path& path) {
  PathCell& cell = path_cell();
  std::call_once(cell.once, [&] {
    cell.path = path;
    cell.is_set.store(true, std::memory_order_release);
  });
}

std::string normalize_level(std::string_view level) {
  std::string upper = text::ascii_upper(text::trim_view(level));
  if (upper == "WARN" || upper == "WARNING") return "WARN";
  if (upper == "ERROR") return "ERROR";
  return "INFO";
}

uint64_t entries_written() { return written_entries.load(); }

void write(std::string_view level, std::string_view area, std::string_view message) {
  const std::filesystem::path* path = log_path();
  if (path == nullptr) return;
  std::string normalized = normalize_level(level);
  std::string_view trimmed_area = text::trim_view(area);
  std::string_view trimmed_message = text::trim_view(message);
  if (trimmed_area.empty() || trimmed_message.empty()) return;

  auto connection =
      sqlite::Connection::open(path->string(), {.foreign_keys = false, .busy_timeout_ms = kLogBusyTimeoutMs});
  if (!connection.ok()) return;
  int64_t created_at = util::now_ms();
  auto inserted = connection->execute(
      "INSERT INTO app_logs (id, level, area, message, detail, source, request_id, created_at) "
      "VALUES (?1, ?2, ?3, ?4, '', 'backend', NULL, ?5)",
      ids::new_prefixed_id("log"), normalized, trimmed_area, stored_message(normalized, trimmed_message),
      created_at);
  (void)inserted;  // a lost entry is not reported: the stderr line remains

  bool age_step = (written_entries.fetch_add(1) + 1) % kAgeStepEvery == 0;
  (void)prune_app_logs(*connection, age_step, created_at);
}

void info(std::string_view area, std::string_view message) { emit_line("INFO", area, message); }
void warn(std::string_view area, std::string_view message) { emit_line("WARN", area, message); }
void error(std::string_view area, std::string_view message) { emit_line("ERROR", area, message); }

}  // namespace logs
