// The `channel_turns` rows: one per accepted channel message, written in the
// same transaction as its inbound row, before the platform is told the
// message arrived. The row holds what the turn needs to run (again, after a
// restart), where its reply goes, how often it was started, the outbound row
// once the reply is recorded, and at the end its outcome, which a duplicate
// of the message is answered with.
//
//   queued (attempts 0) -> started (attempts n) -> reply recorded (outbound
//   id) -> done (outcome)
//
// Every function runs on a connection the caller holds locked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace channels::runtime {

/// Where a turn's reply goes once it exists. "caller": to whoever waits for
/// it in this process (the personal-WeChat worker's request, the simulated
/// message), and after a restart only to a later duplicate of the message;
/// "feishu", "wechat_work", "salesmartly": sent to the platform by its
/// adapter with what `target` names (message, recipient, routing fields).
struct Delivery {
  std::string kind = "caller";
  json target = json::object();
};

struct StoredTurn {
  std::string inbound_id;
  std::string channel_id;
  std::string conversation;  // the trimmed external conversation id
  std::string content;       // the text the reply answers (the rules' cleaned text)
  std::string failure_label;
  Delivery delivery;
  int64_t attempts = 0;
  std::optional<std::string> outbound_id;
};

/// Inserts a queued turn, created now.
Status insert_turn(const sqlite::Connection& connection, const StoredTurn& turn);

/// Counts one more start of the turn; answers the count after it.
Result<int64_t> count_turn_start(const sqlite::Connection& connection, const std::string& inbound_id);

/// Links the turn to the outbound row its reply was recorded in.
Status set_turn_outbound(const sqlite::Connection& connection, const std::string& inbound_id,
                         const std::string& outbound_id);

/// Marks the turn done with its outcome: {"result": the process result} or
/// {"error": the text the message was refused with}.
Status finish_turn(const sqlite::Connection& connection, const std::string& inbound_id, const json& outcome);

/// Every turn not yet done, oldest first (arrival order within a
/// conversation).
Result<std::vector<StoredTurn>> load_queued_turns(const sqlite::Connection& connection);

/// The outcome of a done turn; none while the turn is queued or when the
/// message has no turn (it was blocked, or arrived before turns were kept).
Result<std::optional<json>> load_turn_outcome(const sqlite::Connection& connection, const std::string& inbound_id);

/// Queued turns of one conversation that arrived at or after `since` (ms):
/// messages accepted and not answered yet, which a cooldown counts as
/// answered ones.
Result<int64_t> count_queued_turns(const sqlite::Connection& connection, const std::string& channel_id,
                                   const std::string& conversation, int64_t since);

}  // namespace channels::runtime
