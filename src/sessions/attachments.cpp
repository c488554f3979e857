// Removing draft attachments.
#include "sessions/attachments.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "app/app_state.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace attachments {

namespace {

struct StoredAttachment {
  std::string local_path;
  std::optional<std::string> message_id;
};

}  // namespace

Status remove_stored_file(const std::filesystem::path& path) {
  // unlink, not remove(): a stored path that names a folder must not take
  // the folder with it.
  if (::unlink(path.c_str()) != 0) return fail(std::error_code(errno, std::generic_category()).message());
  return {};
}

Result<json> delete_message_attachment(AppState& state, const std::string& attachment_id) {
  const std::string id = text::trim(attachment_id);
  auto db = TRY(state.db.lock());
  const bool is_zh = i18n::ui_language_is_zh(*db);
  auto found = TRY(db->query_optional(
      "SELECT local_path, message_id FROM message_attachments WHERE id = ?1",
      [](const sqlite::Statement& row) {
        return StoredAttachment{row.column_text(0), row.column_optional_text(1)};
      },
      id));
  db.release();
  if (!found) return json(nullptr);
  if (found->message_id) return fail(std::string(i18n::lookup(is_zh, "sessions.sentAttachmentLocked")));

  auto again = TRY(state.db.lock());
  int64_t deleted = TRY(again->execute("DELETE FROM message_attachments WHERE id = ?1 AND message_id IS NULL", id));
  again.release();
  if (deleted > 0 && !text::is_blank(found->local_path)) {
    (void)remove_stored_file(found->local_path);
  }
  return json(nullptr);
}

}  // namespace attachments
