// The inbound pipeline: the one routine that takes a channel message from
// the form an adapter (or the simulated message) hands over to a stored
// session turn with a generated reply, recorded at every step.
//
//   attachments handled -> text built -> arrival logged -> conversation lock
//   -> channel checked -> duplicate? -> rules -> inbound row (+ attachments)
//   -> blocked: recorded, answered with the reason
//   -> passed: agent, session, user message -> reply generated
//   -> outbound row ("success" or "error") -> answered
#pragma once

#include <optional>
#include <string>

#include "app/app_handle.h"
#include "channels/conversation_locks.h"
#include "channels/message_input.h"
#include "platform/result.h"

struct AppState;

namespace channels::runtime {

/// Runs the pipeline for one message on the caller's thread (it waits for
/// downloads, the conversation lock and the reply). `failure_label` is put
/// before the engine's error in the reply of a failed generation ("<label>：
/// <error>"). Answers the outcome; fails with one text when the message
/// cannot be taken in (empty, unknown or disabled channel, unreadable rules,
/// no agent, a database fault, a poisoned lock).
Result<ChannelProcessResult> process_inbound_message(const app::AppHandle& app, AppState& state,
                                                     ChannelMessageInput message, const std::string& failure_label,
                                                     std::optional<ConversationPlace> place = std::nullopt);

/// The place in line of `message`'s conversation, taken now: adapters that
/// answer the platform first and run the pipeline on a task take it before
/// they hand the message over, and pass it to process_inbound_message.
ConversationPlace take_conversation_place(const ChannelMessageInput& message);

}  // namespace channels::runtime
