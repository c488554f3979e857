// Launching, replacing and stopping the Feishu long-connection worker.
#include "channels/feishu_long_connection.h"

#include <unistd.h>

#include <mutex>

#include "app/app_state.h"
#include "app/worker_slot.h"
#include "channels/config_item.h"
#include "channels/credential_secrets.h"
#include "channels/worker_launch.h"
#include "channels/worker_scripts.h"
#include "channels/worker_token.h"
#include "i18n/language.h"
#include "logs/log.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "platform/text.h"

namespace feishu_long_connection {
namespace {

constexpr logs::Area kArea = kLogArea;

struct Launch {
  bool zh = false;
  bool present = false;
  std::string app_id, app_secret, verification_token, encrypt_key;
};

std::string pick(bool zh, std::string_view en, std::string_view cn) { return std::string(zh ? cn : en); }

Result<Launch> read_launch(AppState& state) {
  auto db = TRY(state.db.lock());
  Launch launch;
  launch.zh = i18n::ui_language_is_zh(*db);
  auto row = TRY(db->query_optional("SELECT enabled, config_json FROM channels WHERE channel_type = 'feishu'",
                                    [](const sqlite::Statement& r) {
                                      return std::make_pair(r.column_int(0), r.column_text(1));
                                    }));
  if (!row || row->first != 1) return launch;
  std::string opened = TRY(channels::open_config_json(*db, row->second));
  auto config = channels::workers::parse_config(opened);
  if (!config) return fail(pick(launch.zh, "Feishu channel config must be valid JSON.", "飞书频道配置必须是有效 JSON"));
  const json credentials = channels::workers::credentials_of(*config);
  launch.app_id = TRY(channels::config_item(credentials, "appId", launch.zh));
  launch.app_secret = TRY(channels::config_item(credentials, "appSecret", launch.zh));
  launch.verification_token = channels::optional_item(credentials, "verificationToken");
  launch.encrypt_key = channels::optional_item(credentials, "encryptKey");
  launch.present = true;
  return launch;
}

std::mutex& launch_mutex() {
  static std::mutex mutex;
  return mutex;
}

struct Prepared {
  std::filesystem::path script;
};

// Everything that can fail before the old worker has to go: the script is
// written and node is found while the running worker keeps its connection.
Status prepare(AppState& state, const Launch& launch, Prepared& prepared) {
  prepared.script = TRY(worker_scripts::prepare(kScriptName, state.data_dir_path));
  if (auto node = process::find_program("node"); !node.ok())
    return fail(pick(launch.zh, "Failed to start Feishu long-connection worker: ", "启动飞书长连接 worker 失败：") +
                node.error());
  return {};
}

Status start(AppState& state, const Launch& launch, const Prepared& prepared) {
  // The application id and the route are no secrets; everything that would
  // let a process speak as the application or as this worker goes on the
  // worker's standard input.
  auto child = channels::workers::start_node(
      prepared.script.string(),
      {{"FEISHU_APP_ID", launch.app_id},
       {"VELTRIN_FEISHU_WEBHOOK_URL", channels::workers::webhook_origin() + "/channels/feishu"}},
      json{{"appSecret", launch.app_secret},
           {"verificationToken", launch.verification_token},
           {"encryptKey", launch.encrypt_key},
           {"workerToken", channel_server::worker_token()}});
  if (!child.ok())
    return fail(pick(launch.zh, "Failed to start Feishu long-connection worker: ", "启动飞书长连接 worker 失败：") +
                child.error());
  channels::workers::pump_output(
      *child, [](int fd) { pump_output(fd, "INFO"); }, [](int fd) { pump_output(fd, "WARN"); });
  TRY(state.feishu_worker->replace(child.take_value()));
  return {};
}

void log_line(std::string_view level, const std::string& line) {
  if (level == "WARN") logs::warn(kArea, line);
  else logs::info(kArea, line);
}

}  // namespace

std::optional<std::string> filter_output_line(std::string_view raw) {
  const std::string line = text::trim(raw);
  if (line.empty()) return std::nullopt;
  auto has = [&](std::string_view part) { return line.find(part) != std::string::npos; };
  if ((has("[DEP0169]") && has("url.parse()")) || has("node --trace-deprecation") ||
      has("to show where the warning was created"))
    return std::nullopt;
  static const char* const kBannerPieces[] = {
      "]",
      "'[ws]',",
      "' -> \\n' +",
      "[worker info] [",
      "'        Developer Console(开发者后台) \\n' +",
      "'        Events and Callbacks(事件与回调)\\n' +",
      "'        Mode of event/callback subscription(订阅方式)\\n' +",
      "'        Receive events/callbacks through persistent connection(使用 长连接 接收事件/回调)'"};
  for (const char* piece : kBannerPieces)
    if (line == piece) return std::nullopt;
  if (has("Receive events/callbacks through persistent connection"))
    return "[worker info] Persistent connection is enabled; event subscription mode is Receive events/callbacks "
           "through persistent connection.";
  return line;
}

void pump_output(int fd, std::string_view level) {
  std::string pending;
  char buffer[8192];
  bool valid = true;
  auto emit = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!text::is_valid_utf8(line)) return false;
    if (auto shown = filter_output_line(line)) log_line(level, *shown);
    return true;
  };
  while (valid) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, size_t(n));
    size_t newline;
    while (valid && (newline = pending.find('\n')) != std::string::npos) {
      valid = emit(pending.substr(0, newline));
      pending.erase(0, newline + 1);
    }
  }
  if (valid && !pending.empty()) emit(pending);
  ::close(fd);
}

void run_worker(const app::AppHandle&, AppState& state) {
  auto launch = read_launch(state);
  if (!launch.ok()) {
    logs::warn(kArea, "restart failed: " + launch.error());
    return;
  }
  Prepared prepared;
  channels::workers::restart_in_slot(
      kArea, launch_mutex(), state.feishu_worker.get(), launch->present,
      "not started: feishu channel is disabled or missing", [&] { return start(state, *launch, prepared); },
      [&] { return prepare(state, *launch, prepared); });
}

void restart(const app::AppHandle& app) {
  runtime::spawn([app] {
    auto state = app.state();
    if (state) run_worker(app, *state);
  });
}

}  // namespace feishu_long_connection
