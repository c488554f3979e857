// What the two channel worker launchers share: the local webhook origin the
// workers post to, and starting node on a script with its secrets on
// standard input and its output piped.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/worker_slot.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/result.h"

namespace channels::workers {

/// The origin of the local webhook server as the workers reach it:
/// "http://" and channel_server::listen_address(). Tests point it at their
/// own server through kWebhookOriginEnv.
inline constexpr std::string_view kWebhookOriginEnv = "VELTRIN_CHANNEL_WEBHOOK_ORIGIN";
std::string webhook_origin();

/// How long a worker may take to read its secrets before the launch gives
/// up on it (they fit in the pipe, so this only ends a worker stuck at start).
inline constexpr std::chrono::milliseconds kHandOverTimeLimit{10000};

/// Starts `command` and hands it `secrets` on its standard input: one line
/// of compact JSON, then the end of the input. Secrets never go into a
/// worker's environment, which its user's other processes can read through
/// /proc for as long as it runs. `stdio.in` is always a pipe. Fails with the
/// system's error text when the child cannot start or does not take the
/// whole line within kHandOverTimeLimit (the child is then stopped).
Result<process::Child> start_with_secrets(const process::Command& command, const json& secrets,
                                          process::StdioSetup stdio = {});

/// Starts `node <script>` with the inherited environment plus `env`, the
/// secrets handed over as start_with_secrets does, output and error piped.
Result<process::Child> start_node(const std::string& script,
                                  std::vector<std::pair<std::string, std::optional<std::string>>> env,
                                  const json& secrets);

/// Hands the child's two pipes to detached reader threads.
void pump_output(process::Child& child, const std::function<void(int)>& stdout_reader,
                 const std::function<void(int)>& stderr_reader);

/// One restart of the worker held in `slot`, serialised by `serial`: stop
/// what runs, then, when the channel is there (`present`), `start` it again.
/// When `prepare` is given it runs first, while the old worker still runs,
/// and its failure leaves that worker alone: a new worker that cannot start
/// never costs the running one. Every outcome is logged under `area`;
/// `absent` is the line for a channel that is not there. A missing slot does
/// nothing.
void restart_in_slot(logs::Area area, std::mutex& serial, WorkerSlot* slot, bool present,
                     std::string_view absent, const std::function<Status()>& start,
                     const std::function<Status()>& prepare = {});

/// The config text as stored, trimmed; an empty text stands for "{}".
/// nullopt when it is not JSON.
std::optional<json> parse_config(std::string_view config_json);
/// The "credentials" object of a config, else the config itself.
json credentials_of(const json& config);

}  // namespace channels::workers
