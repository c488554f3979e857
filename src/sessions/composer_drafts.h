// The composer's unsent text, one per conversation, kept in `app_settings`
// under "composer_draft.<session id>" so that a message the user typed but
// did not send is still there after the program was closed. The page keeps
// the text it shows in memory and writes it here a moment after each
// change, and reads a conversation's text back when it opens it.
//
// A kept text is bounded (kMaxDraftChars), well past what anyone types, so
// that no text can slow a start: all of them once went into the start-up
// snapshot, and one of 10 MB left the page unable to answer for a minute at
// every start. The page keeps the beginning of a longer text and says how
// much of it is not kept.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

struct AppState;

namespace sqlite {
class Connection;
}

namespace sessions {

/// The longest unsent text kept, in characters (Unicode code points): some
/// 3,500 words, more than an hour of typing. The page keeps the same bound.
/// It also bounds what opening the conversation costs the page: the message
/// box lays its text out in about 2.5 ms per 1,000 characters (50 ms here,
/// 250 ms for 100,000).
inline constexpr size_t kMaxDraftChars = 20'000;

/// The settings key that holds one conversation's unsent text.
std::string composer_draft_key(std::string_view session_id);

/// A conversation's kept text as it is handed back.
struct StoredDraft {
  /// At most kMaxDraftChars characters.
  std::string content;
  /// Characters of the stored text past the bound, left out of `content`
  /// (only a text an earlier version kept can be that long).
  int64_t cut_chars = 0;
};

/// The unsent text of the session, empty when it has none or is gone. Reads
/// no more of a stored text than the bound. Fails with SQLite's text.
Result<StoredDraft> read_composer_draft(const sqlite::Connection& connection, std::string_view session_id);

/// Keeps `content` as the unsent text of the session, exactly as typed; a
/// blank text removes it. Rows of conversations that are gone (deleted with
/// their agent) are removed on the way. Fails, in the interface language,
/// with "sessions.notFound" for an unknown session and "sessions.draftTooLong"
/// for a text over kMaxDraftChars characters (nothing is kept then), or with
/// SQLite's text.
Status save_composer_draft(const sqlite::Connection& connection, std::string_view session_id, std::string_view content,
                           bool is_zh);

/// The folder of the data folder that holds the texts whose write has begun
/// but is not yet in the database, one file per conversation. A write
/// waits for the shared connection, which a large write (a 30 MB knowledge
/// item, indexed in one transaction) holds for seconds; an end by signal
/// does not wait that long, and the text the page wrote last was lost.
inline constexpr const char* kPendingDraftsFolder = "drafts-pending";

/// Puts the texts an end left in kPendingDraftsFolder into the database
/// (for conversations that still exist; a blank one removes the stored
/// text) and removes their files. Called at start before any command runs.
/// Answers how many were put; fails with the first error met (the files
/// of the others are kept for the next start).
Result<size_t> apply_pending_drafts(const sqlite::Connection& connection, const std::filesystem::path& data_dir);

/// Removes the session's unsent text when the message `sent` (as the page
/// sent it, before trimming) begins with it: the page writes what it sends
/// as the text before it sends it, and the text goes in the transaction
/// that stores the message, so it lasts exactly until the message does. A
/// text typed since (which the message does not begin with) stays. Fails
/// with SQLite's text.
/// A text kept beside the database (kPendingDraftsFolder, under `data_dir`)
/// that the message begins with goes too.
Status clear_sent_draft(const sqlite::Connection& connection, std::string_view session_id, std::string_view sent,
                        const std::filesystem::path& data_dir);

/// How long a draft write waits for the shared connection before it
/// answers with the text kept beside the database (it goes in once the
/// connection is free).
inline constexpr std::chrono::milliseconds kDraftMoveWait{250};

/// The command: as save_composer_draft. The text is checked (conversation,
/// bound) beside the shared connection, kept in a file of
/// kPendingDraftsFolder, and put into the database once the shared lock is
/// had; the command answers once it is in, or after kDraftMoveWait with it
/// kept in the file, so neither it nor the drafts called after it wait
/// behind a large write, and a program that ends meanwhile keeps it for the
/// next start. Answers null; refusals as save_composer_draft.
Result<json> save_composer_draft_command(const std::shared_ptr<AppState>& state, const std::string& session_id,
                                         const std::string& content);

/// The command: the text kept beside the database when there is one (the
/// newest), else read_composer_draft on a reading connection beside the
/// shared one, so a large write that holds the shared lock does not hold
/// the text; answered as {"content", "cutChars"}.
Result<json> get_composer_draft_command(AppState& state, const std::string& session_id);

}  // namespace sessions
