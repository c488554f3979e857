// The initial session payload and older-message pages.
#include "context/message_paging.h"

#include <limits>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "context/status.h"
#include "context/summary.h"
#include "db/read_connections.h"
#include "platform/sqlite.h"
#include "sessions/history.h"

namespace history {

namespace {

// The result is at least 1. The cap comes before the cast because an unsigned value above the
// int64_t maximum would turn negative: 18446744073709551615 would become -1, while here it becomes
// the largest int64_t.
int64_t effective_limit(std::optional<uint64_t> limit) {
  if (!limit) return kDefaultPageSize;
  if (*limit == 0) return 1;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(std::min(*limit, kMax));
}

/// A page with its extras and whether anything older exists.
struct Page {
  // Oldest first: load_page relies on front() being the oldest message when it looks for anything
  // older.
  std::vector<ChatMessage> messages;
  bool has_more = false;
};

// Runs up to three separate queries, so both callers wrap it in a transaction to keep the
// messages, their extras and the has_more answer on one state of the database.
Result<Page> load_page(const sqlite::Connection& connection, const std::string& session_id,
                       std::optional<int64_t> before, int64_t limit) {
  Page page;
  page.messages = TRY(load_message_page(connection, session_id, before, limit));
  TRY(attach_extras(connection, session_id, page.messages));
  if (!page.messages.empty()) {
    // Compares by creation time alone, which works because messages sharing the oldest time are
    // already in the page. An empty page has no boundary to ask about and keeps has_more false.
    page.has_more = TRY(has_messages_before(connection, session_id, page.messages.front().created_at));
  }
  return page;
}

}  // namespace

Result<json> list_messages_before(AppState& state, const std::string& session_id, int64_t before_created_at,
                                  std::optional<uint64_t> limit) {
  // Beside the shared connection: a page of long messages takes a while,
  // and the composer's texts are written on the shared one meanwhile.
  Page page = TRY(db::read_beside(state.db_file, state.db, [&](const sqlite::Connection& connection) -> Result<Page> {
    auto snapshot = TRY(sqlite::Transaction::begin(connection, "BEGIN DEFERRED"));
    Page read = TRY(load_page(connection, session_id, before_created_at, effective_limit(limit)));
    TRY(snapshot.commit());
    return read;
  }));
  json out = json::object();
  out["messages"] = messages_to_json_array(page.messages);
  out["hasMore"] = page.has_more;
  return out;
}

Result<json> get_initial_session_payload(AppState& state, const std::string& session_id,
                                         const std::function<bool()>& wanted) {
  // True only when a callback was given and it now answers false; with the default empty callback
  // the read runs to its end.
  auto left = [&] { return wanted && !wanted(); };
  // These three are filled through the lambda's reference capture, and are used below only once
  // the whole read has succeeded.
  Page page;
  std::optional<context::SessionContextSummary> summary;
  context::SessionContextStatus status;
  // As above; one snapshot, so the page, the summary and the gauge agree.
  TRY(db::read_beside(state.db_file, state.db, [&](const sqlite::Connection& connection) -> Status {
    auto snapshot = TRY(sqlite::Transaction::begin(connection, "BEGIN DEFERRED"));
    page = TRY(load_page(connection, session_id, std::nullopt, kDefaultPageSize));
    // Asked once the page is loaded, so an unwanted call skips the summary and status queries.
    if (left()) return fail(std::string(app::kNotWanted));
    summary = TRY(context::summary::load_session_summary(connection, session_id));
    status = TRY(context::compute_context_status(connection, session_id));
    return snapshot.commit();
  }));
  // Asked again before the messages are turned into JSON, since the caller may have left during
  // the last two queries.
  if (left()) return fail(std::string(app::kNotWanted));
  json out = json::object();
  out["messages"] = messages_to_json_array(page.messages);
  out["summary"] = context::serialize_summary(summary);
  out["status"] = context::serialize_status(status);
  out["hasMoreMessages"] = page.has_more;
  return out;
}

}  // namespace history
