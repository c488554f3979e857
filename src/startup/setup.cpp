#include "startup/setup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <thread>
#include <utility>

#include "app/app_config.h"
#include "app/app_state.h"
#include "app/worker_slot.h"
#include "channels/channel_server.h"
#include "channels/pipeline.h"
#include "db/database.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "logs/log.h"
#include "mcp/configured_files.h"
#include "platform/clock.h"
#include "platform/dirs.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "platform/runtime.h"
#include "platform/shell.h"
#include "settings/base_url_credentials.h"
#include "settings/data_dirs.h"
#include "skills/kept_paths.h"
#include "startup/lost_secrets.h"
#include "startup/unclean_end.h"
#include "voice/warmup.h"

namespace startup {

namespace {

void boot_line(const std::string& message) { logs::info("boot", message); }

std::string ms(const util::Stopwatch& timer) { return std::to_string(timer.elapsed_ms()) + "ms"; }

// The data folder holds every conversation and the secret key: only its
// owner may enter it. The database is created owner-only before SQLite opens
// it (SQLite gives its journal files the database's permissions), and files
// an older version left readable by others are tightened.
Status keep_data_private(const std::filesystem::path& data_dir, const std::filesystem::path& db_file) {
  TRY(dirs::restrict_to_owner(data_dir));
  TRY(dirs::create_owner_only_file(db_file));
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    TRY(dirs::restrict_to_owner(std::filesystem::path(db_file.native() + suffix)));
  }
  return {};
}

// A database written by a newer version may hold what this one does not
// understand: it is refused as it is, before anything (schema, journal mode,
// seeds, log lines) writes to it, and through a connection that can only read.
// A file that cannot be read that way is left for the ordinary open to judge.
Status refuse_newer_database(const std::filesystem::path& db_file) {
  std::error_code missing;
  if (!std::filesystem::exists(db_file, missing)) return {};
  auto connection = db::open_read_only(db_file);
  if (!connection.ok()) return {};
  const int64_t found = db::read_schema_version(*connection);
  if (found <= db::kTargetSchemaVersion) return {};
  const bool is_zh = i18n::ui_language_is_zh(*connection);
  return fail(i18n::replace_placeholder(i18n::format_with_int(is_zh, "common.databaseTooNew", "found", found),
                                        "{supported}", std::to_string(db::kTargetSchemaVersion)));
}

// Jobs are fire-and-forget plain threads; failing to start one is fatal,
// since the program would run without a part of itself.
void start_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::abort();
  }
}

std::shared_ptr<AppState> build_state(sqlite::Connection connection, const std::filesystem::path& db_file,
                                      const std::filesystem::path& data_dir) {
  auto state = std::make_shared<AppState>();
  *state->db.lock().value() = std::move(connection);
  state->db_path = paths::display(db_file);
  state->data_dir = paths::display(data_dir);
  state->db_file = db_file;
  state->data_dir_path = data_dir;
  // Runs keep the configured servers' files as the database says them at
  // the run's start, so a server added a moment ago is kept too.
  skills::execution::set_server_loads_source([db_file] { return mcp::configured_server_loads(db_file); });
  auto client = http::Client::create();
  if (!client.ok()) {
    std::fprintf(stderr, "failed to build the HTTP client: %s\n", client.error().c_str());
    std::abort();
  }
  state->http_client = std::move(client).value();
  state->feishu_worker = std::make_shared<WorkerSlot>(logs::Area("feishu_ws"));
  state->wechat_personal_worker = std::make_shared<WorkerSlot>(logs::Area("wechat_personal"));
  return state;
}

void start_background_jobs(const app::AppHandle& app, const std::filesystem::path& data_dir, const SetupOptions& options) {
  util::Stopwatch t6;
  start_thread([app, data_dir] { data_dirs::run_ensure_default_dirs(app, data_dir); });
  start_thread([app, port = options.webhook_port] { channel_server::run(app, port); });
  runtime::spawn([app, period = options.scheduler_period] { tasks::runner::run_scheduler(app, period); });
  boot_line("blocking: background jobs scheduled in " + ms(t6));

  // The catalogue sync is short, but every reply waits for it: it runs as
  // soon as the window is up, or sooner when a reply (a channel message at
  // start) asks for it. The log prune that follows it waits a little, off
  // the page's first commands.
  app.shell().listen(std::string(boot::kBootReadyEvent), [](const json&) { skills::ask_for_startup_sync(); });
  start_thread([app, wait = options.boot_ready_wait, delay = options.log_prune_delay] {
    skills::wait_for_sync_request(wait);
    skills::run_startup_sync(app, delay);
  });
  start_thread([app, delay = options.channel_autostart_delay] { boot::autostart_channels(app, delay); });
  app.shell().listen(std::string(boot::kBootReadyEvent), [app](const json&) { boot::show_main_window(app); });
  start_thread([app, delay = options.window_fallback_delay] { boot::fallback_show_main_window(app, delay); });
  boot::start_index_rebuild(app, data_dir / app_config::load().databaseFileName, options.index_rebuild_wait);
}

}  // namespace

Result<std::shared_ptr<AppState>> run_setup(const app::AppHandle& app, const SetupOptions& options) {
  util::Stopwatch t0;
  boot_line("blocking: setup started");

  util::Stopwatch t1;
  auto data_dir = TRY(app_config::resolve_data_dir(app_config::load().identifier));
  boot_line("blocking: resolve app data dir finished in " + ms(t1));

  util::Stopwatch t2;
  util::Stopwatch t3;
  TRY(dirs::create_dir_all(data_dir));
  boot_line("blocking: create app data dir finished in " + ms(t3));
  std::filesystem::path db_file = data_dir / app_config::load().databaseFileName;
  TRY(refuse_newer_database(db_file));
  TRY(keep_data_private(data_dir, db_file));
  boot_line("blocking: init db path finished in " + ms(t2));

  util::Stopwatch t4;
  logs::set_log_path(db_file);
  runtime::set_failure_reporter([](std::string_view message) { logs::error("boot", message); });
  auto connection = TRY(db::open_database(db_file));
  // Before anything makes a new key: a missing key file with sealed values
  // in the database is said out loud. A store that cannot be loaded at all
  // (a damaged key file) only fails the uses that need it.
  if (auto checked = boot::check_secret_key(connection, data_dir); !checked.ok()) {
    logs::error("boot", "the secret store is not usable: " + checked.error());
  }
  // Older versions stored a provider address's credentials in clear.
  if (auto sealed = settings::seal_stored_base_urls(connection); !sealed.ok()) {
    logs::warn("boot", "provider address credentials were left unsealed: " + sealed.error());
  }
  boot_line("blocking: open database total finished in " + ms(t4));
  boot_line("database ready in " + ms(t0));

  util::Stopwatch t5;
  auto state = build_state(std::move(connection), db_file, data_dir);
  // Before commands see the state: runs left "running" by an unclean end
  // are closed first, and replies learn to wait for the skill sync before
  // any reply can start.
  repair_after_unclean_end(state);
  skills::expect_startup_sync();
  if (!app.manage(state)) return fail("the application state is already registered");
  boot_line("blocking: app state managed in " + ms(t5));

  start_background_jobs(app, data_dir, options);
  boot_line("setup finished in " + ms(t0));

  start_thread([app] { voice::sherpa::run_startup_warmup(app); });
  return state;
}

void stop_children(const app::AppHandle& app, std::chrono::milliseconds grace,
                   std::chrono::milliseconds reply_wait) {
  // The replies stop first (stopping them takes no time) and are stored
  // while the children end, so both waits run side by side.
  const auto replies_due = std::chrono::steady_clock::now() + reply_wait;
  chat::program_end::stop_replies();
  // SIGTERM before anything else, so the channel workers run their own
  // shutdown (the personal-WeChat worker finishes writing its state).
  auto report = child_groups::stop_all(grace);
  if (report.groups > 0) {
    logs::info("boot", "stopped " + std::to_string(report.groups) + " child process groups on the way out (" +
                           std::to_string(report.killed) + " needed SIGKILL)");
  }
  if (const size_t left = chat::program_end::wait_for_replies(replies_due); left > 0) {
    logs::warn("chat", std::to_string(left) + " replies were still being written on the way out; the next start "
                                              "closes their runs");
  }
  // A channel turn whose reply was stopped puts itself back once its run
  // has ended (a moment's work); one that cannot in time counts the end as
  // a crash.
  const auto turns_due = std::max(replies_due, std::chrono::steady_clock::now() + kTurnPutBackWait);
  if (const size_t left = channels::runtime::wait_for_running_turns(turns_due); left > 0) {
    logs::warn("channels", std::to_string(left) + " channel turns were still running on the way out");
  }
  auto state = app.state();
  if (!state) return;
  // Reaps the stopped workers and stops a worker that a launch under way
  // still puts into its slot.
  for (const auto& slot : {state->feishu_worker, state->wechat_personal_worker}) {
    if (slot) slot->close();
  }
}

std::string setup_failure_message(std::string_view error) {
  return "Failed to setup app: error encountered during setup hook: " + std::string(error);
}

}  // namespace startup
