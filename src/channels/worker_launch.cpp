// Shared pieces of the channel worker launchers.
#include "channels/worker_launch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "channels/channel_server.h"
#include "logs/log.h"
#include "platform/env.h"
#include "platform/os_error.h"
#include "platform/text.h"

namespace channels::workers {

std::string webhook_origin() {
  std::string origin = text::trim(env::get(kWebhookOriginEnv).value_or(""));
  if (origin.empty()) origin = "http://" + channel_server::listen_address();
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

namespace {

// Writes all of `line` to the child's input, waiting for room at most until
// `deadline`, then closes it.
Status write_line(process::UniqueFd& input, const std::string& line,
                  std::chrono::steady_clock::time_point deadline) {
  const int flags = ::fcntl(input.get(), F_GETFL);
  if (flags < 0 || ::fcntl(input.get(), F_SETFL, flags | O_NONBLOCK) != 0) return oserr::error(errno);
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(input.get(), line.data() + written, line.size() - written);
    if (n > 0) {
      written += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return oserr::error(errno);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return oserr::error(ETIMEDOUT);
    pollfd ready{input.get(), POLLOUT, 0};
    if (::poll(&ready, 1, int(left.count())) < 0 && errno != EINTR) return oserr::error(errno);
  }
  input.reset();
  return {};
}

}  // namespace

Result<process::Child> start_with_secrets(const process::Command& command, const json& secrets,
                                          process::StdioSetup stdio) {
  stdio.in = process::Stdio::Pipe;
  auto child = TRY(process::Child::start(command, stdio));
  const std::string line = jsonx::dump(secrets) + "\n";
  // A child that failed to take its line is dropped here, which kills it.
  TRY(write_line(child.stdin_pipe(), line, std::chrono::steady_clock::now() + kHandOverTimeLimit));
  return child;
}

Result<process::Child> start_node(const std::string& script,
                                  std::vector<std::pair<std::string, std::optional<std::string>>> env,
                                  const json& secrets) {
  process::Command command({"node", script});
  command.env = std::move(env);
  return start_with_secrets(command, secrets,
                            process::StdioSetup{process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Pipe});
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
