// Launching, replacing and stopping the personal-WeChat worker.
#include "channels/wechat_personal_worker.h"

#include <mutex>

#include "app/app_state.h"
#include "app/worker_slot.h"
#include "channels/config_item.h"
#include "channels/credential_secrets.h"
#include "channels/platform_endpoints.h"
#include "channels/worker_launch.h"
#include "channels/worker_output.h"
#include "channels/worker_scripts.h"
#include "channels/worker_token.h"
#include "i18n/language.h"
#include "logs/log.h"
#include "platform/runtime.h"
#include "platform/text.h"

namespace wechat_personal_worker {
namespace {

constexpr logs::Area kArea = kLogArea;

struct Launch {
  bool zh = false;
  bool present = false;  // enabled, with a bot token
  std::string bot_token;
  std::string bot_base;
};

std::string pick(bool zh, std::string_view en, std::string_view cn) { return std::string(zh ? cn : en); }

Result<Launch> read_launch(AppState& state) {
  auto guard = TRY(state.db.lock());
  const sqlite::Connection& connection = *guard;
  Launch launch;
  launch.zh = i18n::ui_language_is_zh(connection);
  auto row = TRY(connection.query_optional(
      "SELECT enabled, config_json FROM channels WHERE channel_type = 'wechat_personal'",
      [](const sqlite::Statement& r) { return std::make_pair(r.column_int(0), r.column_text(1)); }));
  if (!row || row->first != 1) return launch;
  std::string opened = TRY(channels::open_config_json(connection, row->second));
  auto config = channels::workers::parse_config(opened);
  if (!config)
    return fail(pick(launch.zh, "WeChat Personal channel config must be valid JSON.", "微信个人号频道配置必须是有效 JSON"));
  const json credentials = channels::workers::credentials_of(*config);
  launch.bot_token = channels::optional_item(credentials, "botToken");
  if (launch.bot_token.empty()) return launch;
  launch.present = true;
  launch.bot_base = ilink_bot_base(credentials);
  return launch;
}

// Serialises launches so two stop-and-start sequences never interleave.
std::mutex& launch_mutex() {
  static std::mutex mutex;
  return mutex;
}

Status start(AppState& state, const Launch& launch) {
  const std::filesystem::path script = TRY(worker_scripts::prepare(kScriptName, state.data_dir_path));
  const std::filesystem::path state_file = state.data_dir_path / "workers" / std::string(kStateFileName);
  auto child = channels::workers::start_node(script.string(), worker_environment(launch.bot_base, state_file.string()),
                                             worker_secrets(launch.bot_token));
  if (!child.ok())
    return fail(pick(launch.zh, "Failed to start WeChat Personal worker", "启动微信个人号 worker 失败") + ": " +
                child.error());
  channels::workers::pump_output(
      *child, [](int fd) { channels::worker_stdout_pump("INFO", fd); },
      [](int fd) { channels::worker_stderr_pump("WARN", fd); });
  TRY(state.wechat_personal_worker->replace(child.take_value()));
  return {};
}

}  // namespace

std::string ilink_api_root(const json& credentials) {
  std::string root = channels::optional_item(credentials, "apiBaseUrl");
  if (root.empty()) root = channels::endpoints::ilink_default_root();
  auto strip_slashes = [&] {
    while (!root.empty() && root.back() == '/') root.pop_back();
  };
  strip_slashes();
  if (text::ends_with(root, "/ilink/bot")) {
    root.resize(root.size() - 10);
    strip_slashes();
  }
  return root;
}

std::string ilink_bot_base(const json& credentials) { return ilink_api_root(credentials) + "/ilink/bot"; }

std::vector<std::pair<std::string, std::optional<std::string>>> worker_environment(const std::string& bot_base,
                                                                                   const std::string& state_file) {
  return {{"WECHAT_PERSONAL_API_BASE_URL", bot_base},
          {"WECHAT_PERSONAL_STATE_FILE", state_file},
          {"VELTRIN_WECHAT_PERSONAL_WEBHOOK_URL", channels::workers::webhook_origin() + "/channels/wechat-personal"}};
}

json worker_secrets(const std::string& bot_token) {
  return {{"botToken", bot_token}, {"workerToken", channel_server::worker_token()}};
}

void run_worker(const app::AppHandle&, AppState& state) {
  auto launch = read_launch(state);
  if (!launch.ok()) {
    logs::warn(kArea, "restart failed: " + launch.error());
    return;
  }
  channels::workers::restart_in_slot(kArea, launch_mutex(), state.wechat_personal_worker.get(), launch->present,
                                     "not started: channel is disabled, missing, or not logged in",
                                     [&] { return start(state, *launch); });
}

void restart(const app::AppHandle& app) {
  runtime::spawn([app] {
    auto state = app.state();
    if (state) run_worker(app, *state);
  });
}

}  // namespace wechat_personal_worker
