// Shared pieces of the channel worker launchers.
#include "channels/worker_launch.h"

#include <thread>

#include "logs/log.h"
#include "platform/env.h"
#include "platform/text.h"

namespace channels::workers {

std::string webhook_origin() {
  std::string origin = text::trim(env::get(kWebhookOriginEnv).value_or(""));
  if (origin.empty()) origin = std::string(kWebhookOrigin);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

Result<process::Child> start_node(const std::string& script,
                                  std::vector<std::pair<std::string, std::optional<std::string>>> env) {
  process::Command command({"node", script});
  command.env = std::move(env);
  return process::Child::start(command, process::StdioSetup{process::Stdio::Null, process::Stdio::Pipe,
                                                             process::Stdio::Pipe});
}

void pump_output(process::Child& child, const std::function<void(int)>& stdout_reader,
                 const std::function<void(int)>& stderr_reader) {
  const int out = child.stdout_pipe().release();
  const int err = child.stderr_pipe().release();
  std::thread([stdout_reader, out] { stdout_reader(out); }).detach();
  std::thread([stderr_reader, err] { stderr_reader(err); }).detach();
}

std::optional<json> parse_config(std::string_view config_json) {
  std::string trimmed = text::trim(config_json);
  if (trimmed.empty()) trimmed = "{}";
  auto parsed = jsonx::parse(trimmed);
  if (!parsed.ok()) return std::nullopt;
  return parsed.take_value();
}

json credentials_of(const json& config) {
  if (config.is_object()) {
    auto it = config.find("credentials");
    if (it != config.end() && it->is_object()) return *it;
  }
  return config;
}

void restart_in_slot(logs::Area area, std::mutex& serial, WorkerSlot* slot, bool present,
                     std::string_view absent, const std::function<Status()>& start,
                     const std::function<Status()>& prepare) {
  std::lock_guard lock(serial);
  if (slot == nullptr) return;
  if (present && prepare) {
    if (auto prepared = prepare(); !prepared.ok()) {
      logs::warn(area, "restart failed: " + prepared.error());
      return;
    }
  }
  auto stopped = slot->clear();
  if (!stopped.ok()) {
    logs::warn(area, "restart failed: " + stopped.error());
    return;
  }
  if (!present) {
    logs::info(area, std::string(absent));
    return;
  }
  auto started = start();
  if (!started.ok()) {
    logs::warn(area, "restart failed: " + started.error());
    return;
  }
  logs::info(area, "worker started");
}

}  // namespace channels::workers
