// What a generation request may be given besides its inputs: the bounds of
// its provider requests and the function that runs a tool call. Tests
// shorten the bounds and may run tools of their own; the program uses the
// defaults.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "models/provider_timeouts.h"
#include "skills/execution.h"

namespace sqlite {
class Connection;
}

namespace chat {

/// How long a reply waits for the skill catalogue's start-up sync before it
/// answers that the program is still starting. A reply that waits starts the
/// sync itself if the window has not yet, and the sync takes milliseconds.
inline constexpr std::chrono::milliseconds kCatalogueWait{30'000};

/// Runs one tool call on the given connection and returns its stored record
/// (the signature of skills::execution::execute_skill).
using ToolExecutor = std::function<skills::execution::SkillInvocation(
    const sqlite::Connection& connection, const std::string& session_id, const skills::SkillRecord& skill,
    const std::string& arguments, const std::optional<std::string>& workspace_dir, const std::string& request_id)>;

/// Who a turn answers: the user at this computer, or a message from a
/// channel, whose sender is a stranger to it and gets only the tools that
/// cannot change or show anything on this computer (agent_skills.h).
enum class TurnOrigin { Local, Channel };

struct GenerationOptions {
  /// The streamed answers (direct and after tools).
  ProviderTimeouts stream_timeouts{};
  /// Tool decisions and the compression before the reply: non-streamed, so
  /// the silence lasts as long as the model writes.
  ProviderTimeouts completion_timeouts = chat::completion_timeouts();
  /// Empty: skills::execution::execute_skill.
  ToolExecutor execute_tool;
  std::chrono::milliseconds catalogue_wait = kCatalogueWait;
  TurnOrigin origin = TurnOrigin::Local;
  /// Called once, on the run's thread and holding no lock, when the reply
  /// has passed its start-up waits (the skill catalogue) and is about to
  /// make its first request to the model. A run that ends before any (no
  /// model configured, a capability gap, stopped while it waited) never
  /// calls it. A channel turn counts its run here: a crash before this point
  /// says nothing about the message.
  std::function<void()> before_model_request;
};

}  // namespace chat
