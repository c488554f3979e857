// The composer's unsent texts in the settings table.
#include "sessions/composer_drafts.h"

#include <algorithm>
#include <fstream>
#include <future>
#include <memory>
#include <iterator>
#include <optional>

#include "app/app_state.h"
#include "db/read_connections.h"
#include "platform/runtime.h"
#include "db/settings_store.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace sessions {

namespace {

constexpr std::string_view kKeyPrefix = "composer_draft.";

// SQLite counts a text's characters as code points, as the bound does, and
// substr() stops reading at the bound.
constexpr const char* kReadDraft =
    "SELECT substr(app_settings.value, 1, ?2), length(app_settings.value) FROM app_settings "
    "JOIN sessions ON sessions.id = ?3 WHERE app_settings.key = ?1";

// The prefix is matched with substr rather than LIKE or GLOB: a session id
// may hold "_" or "*", which those read as wildcards.
constexpr const char* kRemoveOrphans =
    "DELETE FROM app_settings WHERE substr(key, 1, 15) = 'composer_draft.' "
    "AND substr(key, 16) NOT IN (SELECT id FROM sessions)";

}  // namespace

std::string composer_draft_key(std::string_view session_id) { return std::string(kKeyPrefix) + std::string(session_id); }

Result<StoredDraft> read_composer_draft(const sqlite::Connection& connection, std::string_view session_id) {
  auto found = TRY(connection.query_optional(
      kReadDraft,
      [](const sqlite::Statement& row) {
        StoredDraft draft;
        draft.content = row.column_text(0);
        draft.cut_chars = std::max<int64_t>(0, row.column_int(1) - static_cast<int64_t>(kMaxDraftChars));
        return draft;
      },
      composer_draft_key(session_id), static_cast<int64_t>(kMaxDraftChars), std::string(session_id)));
  return found.value_or(StoredDraft{});
}

Status save_composer_draft(const sqlite::Connection& connection, std::string_view session_id, std::string_view content,
                           bool is_zh) {
  auto found = TRY(connection.query_optional("SELECT 1 FROM sessions WHERE id = ?1",
                                             [](const sqlite::Statement&) { return true; }, std::string(session_id)));
  if (!found) return fail(std::string(i18n::lookup(is_zh, "sessions.notFound")));
  if (text::char_count(content) > kMaxDraftChars) {
    return fail(i18n::format_with_int(is_zh, "sessions.draftTooLong", "limit", static_cast<int64_t>(kMaxDraftChars)));
  }
  TRY(connection.execute(kRemoveOrphans));
  const std::string key = composer_draft_key(session_id);
  if (text::is_blank(content)) {
    TRY(connection.execute("DELETE FROM app_settings WHERE key = ?1", key));
    return {};
  }
  return settings::upsert_app_setting(connection, key, content);
}

namespace {

/// The pending file of a conversation: its id in hex, so any id is one plain name.
std::filesystem::path pending_file(const std::filesystem::path& data_dir, std::string_view session_id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (unsigned char c : session_id) {
    name.push_back(kHex[c >> 4]);
    name.push_back(kHex[c & 0xF]);
  }
  return data_dir / kPendingDraftsFolder / name;
}

std::optional<std::string> session_of(const std::string& name) {
  if (name.empty() || name.size() % 2 != 0) return std::nullopt;
  std::string id;
  for (size_t i = 0; i < name.size(); i += 2) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int high = digit(name[i]);
    const int low = digit(name[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id.push_back(static_cast<char>(high * 16 + low));
  }
  return id;
}

/// Reads the conversation's pending text, if it has one.
std::optional<std::string> read_pending(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// Writes `content` as the conversation's pending text: whole or not at all
/// (a file beside it, then renamed). False when it could not be written;
/// the write to the database goes on all the same.
bool write_pending(const std::filesystem::path& file, std::string_view content) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return false;
  const std::filesystem::path beside = file.string() + ".new";
  {
    std::ofstream out(beside, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out.flush()) return false;
  }
  std::filesystem::rename(beside, file, error);
  return !error;
}

}  // namespace

Status clear_sent_draft(const sqlite::Connection& connection, std::string_view session_id, std::string_view sent,
                        const std::filesystem::path& data_dir) {
  // substr and length count characters on both sides, as the page cuts.
  TRY(connection.execute("DELETE FROM app_settings WHERE key = ?1 AND substr(?2, 1, length(value)) = value",
                         composer_draft_key(session_id), std::string(sent)));
  if (data_dir.empty()) return {};
  const std::filesystem::path file = pending_file(data_dir, session_id);
  if (auto pending = read_pending(file); pending && std::string_view(sent).starts_with(*pending)) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
  return {};
}


Result<size_t> apply_pending_drafts(const sqlite::Connection& connection, const std::filesystem::path& data_dir) {
  const std::filesystem::path folder = data_dir / kPendingDraftsFolder;
  std::error_code error;
  if (data_dir.empty() || !std::filesystem::is_directory(folder, error)) return size_t{0};
  const bool is_zh = i18n::ui_language_is_zh(connection);
  size_t applied = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    auto session_id = session_of(name);
    if (session_id) {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A conversation deleted since, or a text over the bound, is refused:
      // nothing to keep.
      if (save_composer_draft(connection, *session_id, content, is_zh).ok()) ++applied;
    }
    std::filesystem::remove(entry.path(), error);
  }
  return applied;
}

namespace {

/// Puts the conversation's pending text, as it is when the shared lock is
/// had, into the database and removes its file; a newer text written
/// meanwhile is what goes in, so writers that wait in any order end with
/// the newest. A text the database refuses (its conversation is gone) goes
/// too. Under the lock, so a send that clears the text does not race it.
void move_pending(AppState& state, const std::string& session_id) {
  auto db = state.db.lock();
  if (!db.ok()) return;  // kept for the next start
  const std::filesystem::path file = pending_file(state.data_dir_path, session_id);
  auto content = read_pending(file);
  if (!content) return;
  (void)save_composer_draft(**db, session_id, *content, i18n::ui_language_is_zh(**db));
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

/// Whether the text may be kept: its conversation exists and it is within
/// the bound; the refusal in the interface language. Read beside the
/// shared connection.
Status check_draft(AppState& state, std::string_view session_id, std::string_view content) {
  return db::read_beside(state.db_file, state.db, [&](const sqlite::Connection& connection) -> Status {
    const bool is_zh = i18n::ui_language_is_zh(connection);
    auto found = TRY(connection.query_optional("SELECT 1 FROM sessions WHERE id = ?1",
                                               [](const sqlite::Statement&) { return true; }, std::string(session_id)));
    if (!found) return fail(std::string(i18n::lookup(is_zh, "sessions.notFound")));
    if (text::char_count(content) > kMaxDraftChars) {
      return fail(i18n::format_with_int(is_zh, "sessions.draftTooLong", "limit", static_cast<int64_t>(kMaxDraftChars)));
    }
    return {};
  });
}

}  // namespace

Result<json> save_composer_draft_command(const std::shared_ptr<AppState>& state, const std::string& session_id,
                                         const std::string& content) {
  const std::filesystem::path file = state->data_dir_path.empty() ? std::filesystem::path()
                                                                  : pending_file(state->data_dir_path, session_id);
  if (file.empty() || !check_draft(*state, session_id, content).ok() || !write_pending(file, content)) {
    // Nothing kept beside the database: written in the database alone
    // (which answers a refusal in its own words).
    auto db = TRY(state->db.lock());
    TRY(save_composer_draft(*db, session_id, content, i18n::ui_language_is_zh(*db)));
    return json(nullptr);
  }
  // The text is kept now; it goes into the database once the shared lock is
  // had, which a large write may hold for seconds. The drafts lane waits a
  // moment for that, no longer, so a read or write called after this one
  // never waits behind a large write.
  auto moved = std::make_shared<std::promise<void>>();
  auto done = moved->get_future();
  runtime::spawn([state, session_id, moved] {
    move_pending(*state, session_id);
    moved->set_value();
  });
  (void)done.wait_for(kDraftMoveWait);
  return json(nullptr);
}

Result<json> get_composer_draft_command(AppState& state, const std::string& session_id) {
  // A text not yet in the database is the newest.
  if (!state.data_dir_path.empty()) {
    if (auto pending = read_pending(pending_file(state.data_dir_path, session_id))) {
      return json{{"content", std::move(*pending)}, {"cutChars", 0}};
    }
  }
  StoredDraft draft = TRY(db::read_beside(state.db_file, state.db, [&](const sqlite::Connection& connection) {
    return read_composer_draft(connection, session_id);
  }));
  return json{{"content", std::move(draft.content)}, {"cutChars", draft.cut_chars}};
}

}  // namespace sessions
