// Every reply being written, as its "chat_delta" events told the page so
// far. The page that drew them can be gone (its web process ended and the
// window loaded it again): the new page asks for what is running and draws
// each reply whole from its first piece, with its steps, as the user's own
// when the user asked for it, and tells apart what it has from what comes
// next by the number each event carries ("seq"). When a reply is over and
// stored, "chat_run_ended" says so, and the page draws the stored one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "chat/chat_delta.h"
#include "platform/json.h"

class Shell;

namespace chat {

/// The event that says a reply is over and its stored copy can be read
/// ({requestId, sessionId}).
inline constexpr const char* kRunEndedEvent = "chat_run_ended";

/// The payload of `delta` as the page gets it, with the number that orders
/// it among its request's events and whose reply it is ("kind", as the
/// scope says), and the delta kept for a page that asks later. A page that
/// sees a reply first at a number past 1 knows it missed its beginning, and
/// by the kind whether it is the user's own before any list says so.
json record_delta(const ChatDelta& delta);

/// The replies being written, oldest first: for each, {requestId, sessionId,
/// kind ("send", "regenerate", "task" or "channel"), stopping, seq (of its
/// newest event), chars (UTF-8 bytes of reply text kept)}. Small whatever
/// the replies hold: a page taking them over learns whose each is at once
/// and asks for each one's events after (live_reply_events).
json live_replies_snapshot();

/// One running reply as live_replies_snapshot() lists it, with its events:
/// deltas: [its events as sent, text pieces that followed one another
/// joined, each with "at", when it was sent, in ms]. An empty array when
/// the reply is over (or never ran); an array of one otherwise.
json live_reply_events(const std::string& request_id);

/// A reply being written for as long as the scope lasts: it is kept from
/// its first event, and when the scope ends it goes, and the page is told
/// (kRunEndedEvent). A scope for a request that another scope already holds
/// (the command that started it) does nothing.
class LiveReplyScope {
 public:
  /// `kind`: "send" or "regenerate" for a reply the page asked for, "task"
  /// or "channel" for one the program writes on its own.
  LiveReplyScope(Shell& shell, std::string request_id, std::string session_id, std::string kind);
  ~LiveReplyScope();
  LiveReplyScope(const LiveReplyScope&) = delete;
  LiveReplyScope& operator=(const LiveReplyScope&) = delete;

 private:
  Shell& shell_;
  std::string request_id_;
  std::string session_id_;
  bool owner_ = false;
};

/// Forgets every reply; for tests.
void reset_live_replies_for_testing();

}  // namespace chat
