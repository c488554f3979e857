// The personal-WeChat worker: a Node.js child process kept in
// AppState::wechat_personal_worker, started from the "wechat_personal"
// channel's configuration, plus the iLink addresses it and the QR login use.
//
//   restart -> (task) read channel -> stop old worker -> absent? stay empty
//           -> write script -> start node, secrets on its standard input
//           -> output readers -> keep in slot
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_handle.h"
#include "logs/area.h"
#include "platform/json.h"

struct AppState;

namespace wechat_personal_worker {

inline constexpr logs::Area kLogArea = "wechat_personal";
inline constexpr std::string_view kScriptName = "wechat-personal-worker.mjs";
inline constexpr std::string_view kStateFileName = "wechat-personal-state.json";

/// Places run_worker on the async runtime and returns at once.
void restart(const app::AppHandle& app);

/// The launch itself: every outcome ends in a log line of kLogArea.
void run_worker(const app::AppHandle& app, AppState& state);

/// The iLink API root of the credentials ("apiBaseUrl", else the default
/// root), with trailing "/" and one trailing "/ilink/bot" removed.
std::string ilink_api_root(const json& credentials);
/// ilink_api_root followed by "/ilink/bot".
std::string ilink_bot_base(const json& credentials);

/// The variables a launch adds to the inherited environment: addresses and
/// the state file, nothing secret.
std::vector<std::pair<std::string, std::optional<std::string>>> worker_environment(const std::string& bot_base,
                                                                                   const std::string& state_file);

/// What the worker reads from its standard input at start: the bot token and
/// this process's worker token.
json worker_secrets(const std::string& bot_token);

}  // namespace wechat_personal_worker
