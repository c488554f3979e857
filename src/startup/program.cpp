// The program: claims the data folder (a later start hands over to the
// running one), builds the desktop shell, runs the setup hook as the ordered
// command lane's first item, routes page commands to the dispatcher (sync
// ones onto their lanes) and runs the GTK main loop, which does GTK work
// only, until the window closes or the process is asked to end; then every
// child process is stopped and the log is written out.
#include "startup/program.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "app/app_config.h"
#include "app/app_handle.h"
#include "app/dispatcher.h"
#include "logs/log.h"
#include "platform/allocator.h"
#include "platform/clock.h"
#include "platform/dumpable.h"
#include "platform/env.h"
#include "platform/launch_folder.h"
#include "shell/gtk_shell.h"
#include "shell/main_thread.h"
#include "shell/shell_context.h"
#include "shell/start_failure.h"
#include "shell/web_settings.h"
#include "startup/register_commands.h"
#include "startup/setup.h"
#include "startup/single_instance.h"

namespace {

constexpr size_t kContextThreadStackBytes = 8 * 1024 * 1024;

/// Ends a start that cannot go on: the message goes to standard error and,
/// when a display is open, into a dialog the user closes.
[[noreturn]] void fail_start(const std::string& message, bool display_open) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  if (display_open) shell::show_start_failure(app_config::load().appName, message);
  std::fflush(nullptr);
  std::_Exit(1);
}

/// The context is built on its own thread with a large stack, as the asset
/// table and configuration readers may recurse deeply; the caller waits.
Result<shell::ShellContext> build_context_on_own_thread() {
  struct Job {
    std::optional<Result<shell::ShellContext>> result;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextThreadStackBytes);
  pthread_t thread;
  int started = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        pthread_setname_np(pthread_self(), "shell-context");
        static_cast<Job*>(data)->result.emplace(shell::build_context());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) return fail("failed to spawn thread");
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

void route_commands(shell::GtkShell& window, std::shared_ptr<const app::Dispatcher> dispatcher) {
  window.set_invoke_handler(
      [dispatcher](std::string_view name, shell::ArgsSource args, shell::Reply reply, shell::Wanted wanted) {
        // Replies come from the command thread or runtime threads; the
        // bridge carries them to the main thread before it touches the
        // page, and it answers an unknown name itself.
        const app::CommandSpec* spec = dispatcher->table().find(name);
        if (spec != nullptr && spec->lane == app::Lane::Quick) {
          // Stop's answer goes ahead of what the window has queued (the
          // parts of a long answer, the page's messages); on the main
          // thread the bridge hands it on at once.
          reply = [reply = std::move(reply)](Result<json> answer) {
            shell::post_to_main([reply, answer = std::move(answer)]() mutable { reply(std::move(answer)); },
                                shell::kAnswerAtOncePriority);
          };
        }
        return dispatcher->invoke(name, std::move(args), std::move(reply), std::move(wanted));
      });
}

/// With VELTRIN_BOOT_TRACE=1 the first "boot-ready" is stamped on standard
/// error (wall-clock milliseconds) so bench/boot.sh can time the start.
void trace_boot_ready(Shell& window) {
  if (env::get("VELTRIN_BOOT_TRACE").value_or("") != "1") return;
  auto seen = std::make_shared<bool>(false);
  window.listen("boot-ready", [seen](const json&) {
    if (*seen) return;
    *seen = true;
    std::fprintf(stderr, "boot-ready received at %lld\n", static_cast<long long>(util::now_ms()));
  });
}

/// The setup hook's failure, shown once the loop has ended.
class SetupFailure {
 public:
  void set(std::string message) {
    std::lock_guard lock(mutex_);
    message_ = std::move(message);
  }
  std::optional<std::string> get() {
    std::lock_guard lock(mutex_);
    return message_;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> message_;
};
SetupFailure setup_failure;

/// The setup hook, with an exception it lets out turned into its failure.
Status run_setup_guarded(const app::AppHandle& app) {
  try {
    auto setup = startup::run_setup(app);
    if (!setup.ok()) return setup.take_error();
    return {};
  } catch (const std::exception& e) {
    return fail(std::string("unexpected failure: ") + e.what());
  } catch (...) {
    return fail("unexpected failure: unknown exception");
  }
}

/// Queues the setup hook as the ordered lane's first item: the page loads
/// while the database opens, and no sync command runs before the state is
/// registered (async ones wait for it). Nothing can work without the data
/// folder and the database, so a failure, a throw included, closes the
/// window, which ends the loop, and the message is shown after it.
void run_setup_first(app::CommandLanes& lanes, const app::AppHandle& app,
                     const std::shared_ptr<shell::GtkShell>& window) {
  lanes.post([app, window] {
    auto setup = run_setup_guarded(app);
    if (setup.ok()) return;
    setup_failure.set(startup::setup_failure_message(setup.error()));
    window->close_window();
  });
}

/// A later start on the same data folder asks for the window.
void answer_later_starts(instance::Claim& claim, const std::shared_ptr<shell::GtkShell>& window) {
  if (claim.listener() < 0) return;
  struct Watch {
    instance::Claim* claim;
    std::shared_ptr<shell::GtkShell> window;
  };
  g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, claim.listener(), G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        auto* watch = static_cast<Watch*>(data);
        if (watch->claim->answer_waiting_starts() > 0) {
          logs::info("boot", "another start on this data folder handed over: showing the window");
          watch->window->show_window("main");
          watch->window->focus_window("main");
        }
        return G_SOURCE_CONTINUE;
      },
      new Watch{&claim, window}, [](gpointer data) { delete static_cast<Watch*>(data); });
}

/// SIGTERM, SIGINT and SIGHUP end the program the way closing the window
/// does, so its children are stopped too. Nobody can be asked at such an
/// end (a logout sends SIGTERM), but the page first writes what the user
/// typed and it still holds, for a moment (shell::kEndWriteWaitMs); text
/// typed in the last 0.6 s before a logout was lost, where the close button
/// kept it. A second signal ends the program at once.
void end_loop_on_signals(shell::GtkShell& window) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          static bool ending = false;
          auto quit = [] {
            if (gtk_main_level() > 0) gtk_main_quit();
          };
          if (ending) {
            quit();
            return G_SOURCE_CONTINUE;
          }
          ending = true;
          static_cast<shell::GtkShell*>(data)->let_page_finish(quit);
          return G_SOURCE_CONTINUE;
        },
        &window);
  }
}

/// Opens the display. A busy X server may close a new connection before
/// answering it, so a refused connection is tried twice more; without any
/// display named there is nothing to wait for.
bool open_display() {
  constexpr int kTries = 3;
  constexpr std::chrono::milliseconds kPause{250};
  for (int attempt = 1;; ++attempt) {
    if (gtk_init_check(nullptr, nullptr)) return true;
    const bool named = env::get("DISPLAY").has_value() || env::get("WAYLAND_DISPLAY").has_value();
    if (!named || attempt == kTries) return false;
    std::this_thread::sleep_for(kPause);
  }
}

int run() {
  // Before GTK or anything else starts a thread: it sets the environment
  // the web processes inherit.
  shell::choose_painting();
  auto data_dir = app_config::resolve_data_dir(app_config::load().identifier);
  // Out of the launch folder, which may be a workspace, before any child
  // (the web processes included) can start there; it also sets PWD, which
  // must happen before other threads read the environment. A failure is
  // shown once the display is open, as the data folder's other failures are.
  std::optional<std::string> cannot_leave;
  if (data_dir.ok()) {
    if (auto left = launch_folder::leave(*data_dir); !left.ok()) {
      cannot_leave = "error while running desktop app: cannot enter the program's own folder: " + left.error();
    }
  }
  if (!open_display()) fail_start("error while running desktop app: cannot open the display", false);
  g_set_prgname("veltrin");
  shell::mark_main_thread();

  if (!data_dir.ok()) fail_start(startup::setup_failure_message(data_dir.error()), true);
  if (cannot_leave) fail_start(*cannot_leave, true);
  // Lives as long as the process: its lock keeps later starts out.
  static std::optional<instance::Claim> claim;
  {
    auto taken = instance::Claim::take(*data_dir);
    if (!taken.ok()) fail_start("error while running desktop app: " + taken.error(), true);
    if (!taken->first()) {
      std::fprintf(stderr, "%s is already running on this data folder; its window was shown\n",
                   app_config::load().appName.c_str());
      return 0;
    }
    claim.emplace(std::move(taken).value());
  }

  auto context = build_context_on_own_thread();
  if (!context.ok()) fail_start("error while running desktop app: " + context.error(), true);
  g_set_application_name(context->product_name.c_str());

  auto started = app::CommandLanes::start();
  if (!started.ok()) fail_start("error while running desktop app: " + started.error(), true);
  std::shared_ptr<app::CommandLanes> lanes = started.take_value();

  std::shared_ptr<shell::GtkShell> window = shell::GtkShell::create(*context);
  app::AppHandle app(window);
  run_setup_first(*lanes, app, window);
  // WebKit starts its processes now and the page loads while the setup
  // hook runs.
  window->load_page();
  route_commands(*window, std::make_shared<const app::Dispatcher>(startup::build_command_table(), app, lanes));
  trace_boot_ready(*window);
  answer_later_starts(*claim, window);
  end_loop_on_signals(*window);

  gtk_main();
  // Every child is stopped before anything else, a failed start included:
  // the dialog may stay open for as long as the user likes.
  startup::stop_children(app);
  if (auto failure = setup_failure.get()) {
    (void)logs::flush(logs::kExitFlushWait);
    fail_start(*failure, true);
  }
  (void)logs::flush(logs::kExitFlushWait);
  // End now instead of tearing down state that the command lanes and
  // worker threads may still be using.
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace

namespace startup {

int run_program() {
  // Before any secret is read: the program's memory holds every opened
  // credential, and the children it runs (tools a model steers, workers)
  // share its user, so none of them may read its environment or memory
  // through /proc or attach to it. Children start dumpable again at exec.
  if (auto hidden = dumpable::disable(); !hidden.ok())
    std::fprintf(stderr, "cannot make the process non-dumpable: %s\n", hidden.error().c_str());
  allocator::map_large_blocks_apart();
  std::signal(SIGPIPE, SIG_IGN);
  // Where the user started the program, before anything moves away from it:
  // relative paths the user gave and the project summary go by it.
  launch_folder::record();
  return run();
}

}  // namespace startup
