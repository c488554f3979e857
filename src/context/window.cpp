// The recent window, pending messages and the size estimate.
#include "context/window.h"

#include <algorithm>

#include "platform/sqlite.h"
#include "platform/text.h"
#include "sessions/history.h"

namespace context {

namespace {

int64_t chars_of(const std::string& content) { return static_cast<int64_t>(text::char_count(content)); }

}  // namespace

Result<std::vector<ChatMessage>> load_dialogue_messages(const sqlite::Connection& connection,
                                                        const std::string& session_id) {
  auto stmt = TRY(connection.prepare(
      "SELECT id, session_id, role, content, created_at FROM messages "
      "WHERE session_id = ?1 AND role IN ('user', 'assistant') ORDER BY created_at ASC, rowid ASC"));
  TRY(stmt.bind_all(session_id));
  std::vector<ChatMessage> messages;
  while (TRY(stmt.step())) messages.push_back(TRY(history::map_message_row(stmt)));
  return messages;
}

size_t recent_window_size(const std::vector<ChatMessage>& messages) {
  const size_t n = messages.size();
  if (n <= kRecentAlwaysKept) return n;
  int64_t sum = 0;
  size_t size = 0;
  for (size_t k = 1; k <= std::min(n, kRecentWindowMaxMessages); ++k) {
    int64_t chars = chars_of(messages[n - k].content);
    if (k > kRecentAlwaysKept && sum + chars > kRecentWindowCharBudget) break;
    sum += chars;
    size = k;
  }
  return size;
}

size_t count_messages_before_recent_window(const std::vector<ChatMessage>& messages) {
  return messages.size() - recent_window_size(messages);
}

std::vector<ChatMessage> select_pending_messages(const std::vector<ChatMessage>& messages, size_t older,
                                                 int64_t covered_until_created_at) {
  std::vector<ChatMessage> pending;
  for (size_t i = 0; i < std::min(older, messages.size()); ++i) {
    if (messages[i].created_at > covered_until_created_at) pending.push_back(messages[i]);
  }
  return pending;
}

int64_t covered_point(const std::optional<SessionContextSummary>& summary) {
  return summary ? summary->covered_until_created_at : 0;
}

int64_t estimate_prompt_chars(const std::vector<ChatMessage>& messages,
                              const std::optional<SessionContextSummary>& summary) {
  int64_t chars = summary ? chars_of(summary->summary) : 0;
  size_t sampled = std::min(messages.size(), kEstimateSampleMessages);
  for (size_t i = messages.size() - sampled; i < messages.size(); ++i) chars += chars_of(messages[i].content);
  return chars;
}

namespace {

/// The window never holds more than kRecentWindowMaxMessages and the
/// estimate samples kEstimateSampleMessages, so the newest of both bounds is
/// all the texts the figures read.
constexpr size_t kNewest = std::max(kRecentWindowMaxMessages, kEstimateSampleMessages);

/// The newest kNewest dialogue messages, oldest first.
Result<std::vector<ChatMessage>> load_newest(const sqlite::Connection& connection, const std::string& session_id) {
  auto stmt = TRY(connection.prepare(
      "SELECT id, session_id, role, content, created_at FROM (SELECT id, session_id, role, content, created_at, "
      "rowid AS stored FROM messages WHERE session_id = ?1 AND role IN ('user', 'assistant') "
      "ORDER BY created_at DESC, rowid DESC LIMIT ?2) ORDER BY created_at ASC, stored ASC"));
  TRY(stmt.bind_all(session_id, static_cast<int64_t>(kNewest)));
  std::vector<ChatMessage> newest;
  while (TRY(stmt.step())) newest.push_back(TRY(history::map_message_row(stmt)));
  return newest;
}

}  // namespace

Result<std::vector<ChatMessage>> load_summary_candidates(const sqlite::Connection& connection,
                                                         const std::string& session_id, int64_t covered) {
  // Every message after the covered point, and the newest kNewest whatever
  // their time: the window of the whole dialogue lies within those, and no
  // message left out is after the covered point.
  auto stmt = TRY(connection.prepare(
      "SELECT id, session_id, role, content, created_at FROM messages "
      "WHERE session_id = ?1 AND role IN ('user', 'assistant') AND (created_at > ?2 OR rowid IN ("
      "SELECT rowid FROM messages WHERE session_id = ?1 AND role IN ('user', 'assistant') "
      "ORDER BY created_at DESC, rowid DESC LIMIT ?3)) ORDER BY created_at ASC, rowid ASC"));
  TRY(stmt.bind_all(session_id, covered, static_cast<int64_t>(kNewest)));
  std::vector<ChatMessage> messages;
  while (TRY(stmt.step())) messages.push_back(TRY(history::map_message_row(stmt)));
  return messages;
}

Result<int64_t> estimate_newest_chars(const sqlite::Connection& connection, const std::string& session_id,
                                      const std::optional<SessionContextSummary>& summary) {
  const auto newest = TRY(load_newest(connection, session_id));
  return estimate_prompt_chars(newest, summary);
}

Result<WindowFigures> measure_window(const sqlite::Connection& connection, const std::string& session_id,
                                     const std::optional<SessionContextSummary>& summary) {
  const int64_t covered = covered_point(summary);
  struct Counts {
    int64_t total = 0;
    int64_t after_covered = 0;
  };
  const Counts counts = TRY(connection.query_row(
      "SELECT COUNT(*), COALESCE(SUM(created_at > ?2), 0) FROM messages "
      "WHERE session_id = ?1 AND role IN ('user', 'assistant')",
      [](const sqlite::Statement& s) { return Counts{s.column_int(0), s.column_int(1)}; }, session_id, covered));
  const std::vector<ChatMessage> newest = TRY(load_newest(connection, session_id));

  // With at most kNewest messages the newest are the whole dialogue; with
  // more, the window's rule (all of at most 8, else up to 20 of the newest)
  // gives the same size over the newest kNewest as over all of them.
  WindowFigures figures;
  figures.total = counts.total;
  const size_t window = recent_window_size(newest);
  figures.recent = static_cast<int64_t>(window);
  int64_t window_after_covered = 0;
  for (size_t i = newest.size() - window; i < newest.size(); ++i) {
    if (newest[i].created_at > covered) ++window_after_covered;
  }
  figures.pending = counts.after_covered - window_after_covered;
  figures.estimated_chars = estimate_prompt_chars(newest, summary);
  return figures;
}

int64_t percent_of_trigger(int64_t chars) {
  // Integer rounding half away from zero; estimates are never negative.
  return (chars * 100 + kTriggerChars / 2) / kTriggerChars;
}

}  // namespace context
