// The answer of the send and regenerate commands: what the run changed in
// its conversation, not the conversation. The page already shows the rest,
// and a long conversation answered whole at every turn cost seconds of
// reading, writing out and parsing (20 MB: 2-3 s a turn) for nothing new.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

struct AppState;

namespace history {

/// What one reply run changed in its conversation.
struct TurnChange {
  /// The messages the run's command stored: the question (for a send) and
  /// the reply.
  std::vector<std::string> stored;
  /// The reply a regeneration replaced, now gone.
  std::optional<std::string> replaced;
};

/// {"messages": [the stored messages, oldest first, with run steps, channel
/// details and files as the history gives them], "replacedId": the id or
/// null, "userMessages": how many messages of the user the conversation
/// holds}. Read in one snapshot beside the shared connection (under its
/// lock for a state without a file); a message gone meanwhile is left out.
/// Fails with the lock's, the open's or the database's text.
Result<json> answer_turn(AppState& state, const std::string& session_id, const TurnChange& change);

}  // namespace history
