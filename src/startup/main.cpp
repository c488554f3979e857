// Process entry: builds the desktop shell, runs the setup hook on the main
// thread once the loop is ready, routes page commands to the dispatcher and
// runs the GTK main loop until the window closes.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "app/app_handle.h"
#include "app/dispatcher.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "shell/gtk_shell.h"
#include "shell/main_thread.h"
#include "shell/shell_context.h"
#include "startup/register_commands.h"
#include "startup/setup.h"

namespace {

constexpr size_t kContextThreadStackBytes = 8 * 1024 * 1024;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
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
  window.set_invoke_handler([dispatcher](std::string_view name, const json& args, shell::Reply reply) {
    // Async replies arrive on runtime threads; the bridge carries them to
    // the main thread before it touches the page.
    if (!dispatcher->invoke(name, args, reply)) reply(fail(app::unknown_command_text(name)));
    return true;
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

/// Runs the setup hook as the first thing the loop does; a failure ends the
/// process, since nothing can work without the data directory and database.
void run_setup_when_loop_ready(const app::AppHandle& app) {
  auto* handle = new app::AppHandle(app);
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto setup = startup::run_setup(*static_cast<app::AppHandle*>(data));
        if (!setup.ok()) die(startup::setup_failure_message(setup.error()));
        return G_SOURCE_REMOVE;
      },
      handle, [](gpointer data) { delete static_cast<app::AppHandle*>(data); });
}

int run() {
  if (!gtk_init_check(nullptr, nullptr)) die("error while running desktop app: cannot open the display");
  g_set_prgname("veltrin");
  shell::mark_main_thread();

  auto context = build_context_on_own_thread();
  if (!context.ok()) die("error while running desktop app: " + context.error());
  g_set_application_name(context->product_name.c_str());

  std::shared_ptr<shell::GtkShell> window = shell::GtkShell::create(*context);
  // WebKit starts its processes now and the page loads while the rest of the
  // start runs; its commands wait for the main thread, so none can arrive
  // before the dispatcher is routed and the state is registered.
  window->load_page();
  app::AppHandle app(window);
  route_commands(*window, std::make_shared<const app::Dispatcher>(startup::build_command_table(), app));
  trace_boot_ready(*window);
  run_setup_when_loop_ready(app);

  gtk_main();
  // The window is gone: end now instead of tearing down state that worker
  // threads may still be using.
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  return run();
}
