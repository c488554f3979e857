// The user message of a send with files, and the command that stores it.
#include "chat/send_attachments.h"

#include <cstdio>

#include "app/app_state.h"
#include "chat/database_access.h"
#include "i18n/catalogue.h"
#include "platform/clock.h"
#include "platform/ids.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "sessions/attachments.h"
#include "sessions/auto_title.h"
#include "sessions/composer_drafts.h"

namespace chat::commands {

namespace {

std::string lookup(bool is_zh, std::string_view key) { return std::string(i18n::lookup(is_zh, key)); }

// Name and size lines come first, then a blank line, then either the extracted text or a status. A
// draft of 1536 bytes gets "Size: 1.5 KB" in English.
std::string attachment_block(const history::MessageAttachment& attachment, bool is_zh) {
  std::string block = lookup(is_zh, "chat.uploadedFile") + ": " + text::trim(attachment.file_name) + "\n" +
                      (is_zh ? "大小" : "Size") + ": " + format_attachment_size(attachment.size_bytes, is_zh);
  if (!text::is_blank(attachment.text_content)) {
    return block + "\n\n" + lookup(is_zh, "chat.fileContent") + ":\n" + text::trim(attachment.text_content);
  }
  // Only a file without text gets here, so an error recorded beside usable text is not shown. A
  // blank error falls back to the fixed sentence.
  std::string status = text::is_blank(attachment.error)
                           ? std::string(is_zh ? "已收到文件，但暂未抽取到文本内容。"
                                               : "File received, but no text content has been extracted yet.")
                           : text::trim(attachment.error);
  return block + "\n\n" + lookup(is_zh, "chat.fileParseStatus") + ": " + status;
}

// Drops blank ids and trims the others, keeping order and duplicates: {" a ", "", "a"} becomes
// {"a", "a"}. The limit check, the loading and the linking all work on this list.
std::vector<std::string> nonblank_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> kept;
  for (const auto& id : ids) {
    if (!text::is_blank(id)) kept.push_back(text::trim(id));
  }
  return kept;
}

Result<std::vector<history::MessageAttachment>> load_drafts(AppState& state, const std::string& session_id,
                                                            const std::vector<std::string>& ids, bool is_zh) {
  // A message without files needs no database access here.
  if (ids.empty()) return std::vector<history::MessageAttachment>{};
  auto db = TRY(lock_database(state));
  auto drafts = TRY(attachments::load_session_drafts(*db, session_id, ids));
  // An empty optional is the answer for ids that don't fit the session; a database failure has
  // already left through TRY with its own text.
  if (!drafts) return fail(lookup(is_zh, "chat.attachmentMissing"));
  return std::move(*drafts);
}

/// The message, its title, the links and the composer's text it was, all
/// or nothing.
Status store_message(AppState& state, const std::string& session_id, const std::string& message_id,
                     const std::string& content, const std::string& as_sent, int64_t created_at,
                     const std::vector<std::string>& ids, bool is_zh) {
  auto db = TRY(lock_database(state));
  auto transaction = TRY(sqlite::Transaction::begin(*db));
  TRY(db->execute("INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?1, ?2, 'user', ?3, ?4)",
                  message_id, session_id, content, created_at));
  TRY(sessions::apply_auto_title(*db, session_id, content, created_at));
  // The drafts were loaded under an earlier lock that has since ended, so they may have changed;
  // linking checks them again. A false result returns before the commit, and the message row and
  // title are dropped with the transaction.
  if (!TRY(attachments::link_drafts_to_message(*db, session_id, ids, message_id))) {
    return fail(lookup(is_zh, "chat.attachmentMissing"));
  }
  TRY(sessions::clear_sent_draft(*db, session_id, as_sent, state.data_dir_path));
  return transaction.commit();
}

}  // namespace

// Divides by 1024 until the value is below 1024 or the unit is GB: 1572864 bytes are 1536 KB, then
// "1.5 MB". GB is the last unit, so 5 TB reads "5120 GB". The language affects only the text for
// an unknown size.
std::string format_attachment_size(std::optional<int64_t> size_bytes, bool is_zh) {
  if (!size_bytes || *size_bytes < 0) return lookup(is_zh, "chat.unknown");
  if (*size_bytes < 1024) return std::to_string(*size_bytes) + " B";
  double value = static_cast<double>(*size_bytes) / 1024.0;
  const char* unit = "KB";
  for (const char* larger : {"MB", "GB"}) {
    if (value < 1024.0) break;
    value /= 1024.0;
    unit = larger;
  }
  // Ample room: the largest int64_t comes to about 8589934592 GB, ten digits.
  char number[64];
  std::snprintf(number, sizeof number, value >= 10.0 ? "%.0f" : "%.1f", value);
  return std::string(number) + " " + unit;
}

std::string build_attachment_content(const std::string& trimmed_text,
                                     const std::vector<history::MessageAttachment>& attachments, bool is_zh) {
  std::string content = trimmed_text;
  for (const auto& attachment : attachments) {
    // The separator goes only between parts, so a message of files alone starts directly with its
    // first block.
    if (!content.empty()) content += "\n\n";
    content += attachment_block(attachment, is_zh);
  }
  return text::trim(content);
}

Result<GenerationRunResult> send_message_with_attachments(const app::AppHandle& app, AppState& state,
                                                          const std::string& session_id, const std::string& content,
                                                          const std::vector<std::string>& attachment_ids,
                                                          const std::string& request_id,
                                                          const GenerationOptions& options) {
  const bool is_zh = ui_language_is_zh(state);
  const std::string trimmed = text::trim(content);
  const std::vector<std::string> ids = nonblank_ids(attachment_ids);
  // Tests the filtered ids, so blank text with only blank ids counts as empty, and blank ids don't
  // use up the file limit below.
  if (trimmed.empty() && ids.empty()) return fail(lookup(is_zh, "chat.emptyMessage"));
  if (ids.size() > attachments::kMaxFilesPerMessage) return fail(lookup(is_zh, "chat.tooManyFiles"));

  const auto drafts = TRY(load_drafts(state, session_id, ids, is_zh));
  const std::string message = build_attachment_content(trimmed, drafts, is_zh);
  // Each block holds at least its labels, so this is reached only when no text was typed and no
  // draft was loaded.
  if (message.empty()) return fail(lookup(is_zh, "chat.emptyMessage"));
  const UserTurn turn{ids::new_prefixed_id("message"), message, util::now_ms()};
  // `message`, with the file blocks, is what gets stored and titled; `content`, as typed, serves
  // only to clear the composer's draft.
  TRY(store_message(state, session_id, turn.message_id, message, content, turn.created_at, ids, is_zh));
  return answer_user_message(app, state, session_id, turn, request_id, options);
}

}  // namespace chat::commands
