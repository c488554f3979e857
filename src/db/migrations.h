// Steps that bring an older database to the current schema. ADD COLUMN steps
// are expected to fail on databases that already have the column; those
// failures are ignored, every other failure is returned.
#pragma once

#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace db {

/// Adds `source` and `builtin_key` to `mcp_servers` where missing, keeps one
/// server per built-in key with a partial unique index, and marks an older
/// hand-made codegraph server as the built-in one. Runs on every open. Fails
/// with SQLite's error text of the index or update.
Status migrate_mcp_server_source(const sqlite::Connection& connection);

/// The version-1 migration: the columns, indexes and `channel_contacts` that
/// older databases lack, the first provider when there is none, and the link
/// from inbound channel messages to the user messages they produced. New
/// databases run it too (it gives `memories` its agent and session columns).
/// Fails with SQLite's error text of a step that is not ignorable.
Status migrate_v1(const sqlite::Connection& connection);

/// The version-10 migration: the delivery columns of `channel_turns` (its
/// reply's delivery state, send tries, restarts met while sending, next try,
/// last failure). Turns still queued keep the default "received":
/// they run as before and a reply they had recorded is sent from it, unless
/// the log says the older program sent it already: such a turn is done and
/// "delivered" with the outcome its outbound row records. Done turns read
/// "delivered", which is what the older program assumed of them; their
/// outbound rows keep whatever failure they recorded. Every row stays. Fails
/// with SQLite's error text of an update.
Status migrate_v10(const sqlite::Connection& connection);

/// The version-11 migration: an outbound channel message waiting for its
/// reply's next try read "pending", a status outside the table's own list;
/// it reads "error" with the reason it already holds (the turn keeps the
/// retry state). A reply of a platform that cannot drop a repeat (every
/// delivery but Feishu's) whose turn waits for a try is put back to
/// "sending": the older program retried after answers that leave open
/// whether the reply arrived, so the next start settles it as a send cut
/// short and does not send it again. Every row is kept. Fails with
/// SQLite's error text of an update.
Status migrate_v11(const sqlite::Connection& connection);

/// The version-12 migration: `mcp_servers.revision` (0 on every kept row)
/// and the triggers that count every write of a server and its mirror from
/// then on. Fails with SQLite's error text of a trigger.
Status migrate_v12(const sqlite::Connection& connection);

/// The version-13 migration: the columns of `knowledge_documents` that say
/// where a reading stopped short of a document's end (the bound, pages read,
/// the document's pages). Every stored document keeps its row and reads as
/// read whole: the older program did not record a cut. Fails with SQLite's
/// error text of a step that is not ignorable.
Status migrate_v13(const sqlite::Connection& connection);

/// The version-14 migration: the per-session count of message changes and
/// its three triggers go (nothing reads them), and tool-call records get an
/// index by message, so a turn's rebuilt steps are read for that turn.
Status migrate_v14(const sqlite::Connection& connection);

}  // namespace db
