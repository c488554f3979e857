// The window, its web view and the Shell operations on them.
#include "shell/gtk_shell.h"

#include <string>

#include "logs/log.h"
#include "shell/automation.h"
#include "shell/dialogs.h"
#include "shell/main_thread.h"
#include "shell/navigation.h"
#include "platform/locale.h"
#include "shell/page_transfers.h"
#include "shell/scheme.h"
#include "shell/shell_context.h"
#include "shell/web_settings.h"

namespace shell {

namespace {

// The page says whether it keeps the window open; anything but true closes it.
constexpr const char* kCloseQuestion =
    "typeof window.__veltrinCloseRequested === 'function' && window.__veltrinCloseRequested() === true";

// The body of an async function: the page writes what it holds, asking
// nothing; its answer does not matter, only that it came.
constexpr const char* kEndingCall =
    "if (typeof window.__veltrinEnding === 'function') await window.__veltrinEnding(); return true;";

/// One end waiting for the page: whichever comes first, its answer or the
/// time-out, calls `then`; the other finds it done.
struct PageEnding {
  std::function<void()> then;
  guint timeout = 0;
  void finish() {
    if (!then) return;
    if (timeout != 0) g_source_remove(timeout);
    timeout = 0;
    auto call = std::move(then);
    then = nullptr;
    call();
  }
};

}  // namespace

GtkShell::GtkShell(const ShellContext& context)
    : context_(context), transfers_(std::make_shared<PageTransfers>()) {}

GtkShell::~GtkShell() {
  if (boot_wait_ != 0) g_source_remove(boot_wait_);
}

std::shared_ptr<GtkShell> GtkShell::create(const ShellContext& context) {
  std::shared_ptr<GtkShell> shell(new GtkShell(context));
  shell->build_window();
  return shell;
}

WebKitWebContext* GtkShell::build_web_context() {
  WebKitWebContext* web_context = webkit_web_context_new();
  // Must be decided before the first web process starts.
  webkit_web_context_set_sandbox_enabled(web_context, context_.sandbox);
  tune_web_context(web_context);
  register_app_scheme(web_context, context_.assets);
  if (context_.automation) {
    enable_automation(web_context, context_.version, [this] { return view_; });
  }
  return web_context;
}

WebKitWebView* GtkShell::build_view(WebKitWebContext* web_context) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  install_bridge(content, this, transfers_);
  install_link_interception(content);
  WebKitSettings* settings = webkit_settings_new();
  tune_settings(settings);
  // Under a WebDriver the page's console is the test's only view into it.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, context_.automation);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation",
                                            context_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  connect_navigation_policy(view);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_ended), this);
  return view;
}

// Once another page is committed (a reload, a navigation) the one that was
// there is gone with everything it was sending or taking; a page whose web
// process ended is gone as well.
void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShell*>(self)->transfers_->page_changed();
}

void GtkShell::on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  shell->transfers_->page_changed();
  shell->recover_page(reason);
}

// The view of an ended web process keeps its last frame and answers nothing:
// the page is loaded again, and reads what the program keeps (conversations,
// drafts); it is told once it is back, so the user knows why it was redrawn.
void GtkShell::recover_page(WebKitWebProcessTerminationReason reason) {
  const ProcessEnd end = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? ProcessEnd::OutOfMemory
                         : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API  ? ProcessEnd::ByProgram
                                                                           : ProcessEnd::Crashed;
  if (end == ProcessEnd::ByProgram) return;
  answer_end(end);
}

void GtkShell::answer_end(ProcessEnd end) {
  if (!recovery_.process_ended(end, PageRecovery::Clock::now())) {
    logs::error("boot", "the page's web process ended again soon after it was restarted; the page is not loaded "
                        "again, and the window says so");
    post_to_main([this] { show_page_stopped(); });
    return;
  }
  logs::warn("boot", end == ProcessEnd::OutOfMemory ? "the page's web process used too much memory and was ended; loading the page again"
                     : end == ProcessEnd::Stalled   ? "the page's web process was ended; loading the page again"
                                                    : "the page's web process ended unexpectedly; loading the page again");
  // From the main loop, once WebKit has finished reporting the end.
  post_to_main([this] { reload_page(); });
}

// A reload after an end is watched until the page says "boot-ready": a
// start of the engine's sandboxed process can stall where WebKit never
// reports an end (a part of the launch killed or frozen at the wrong
// moment), and nothing else would ever bring the blank window back.
void GtkShell::reload_page() {
  if (view_ == nullptr) return;
  recovery_.page_loaded_again(PageRecovery::Clock::now());
  if (boot_wait_ != 0) g_source_remove(boot_wait_);
  // A little past the wait, so the check never comes just before it ran out.
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kRecoveredBootWait) + std::chrono::milliseconds(200);
  boot_wait_ = g_timeout_add(static_cast<guint>(wait.count()), on_boot_wait_over, this);
  if (is_app_uri(page_uri())) {
    webkit_web_view_reload(view_);
  } else {
    load_page();
  }
}

// The stalled start is ended by the program itself (WebKit then reports an
// end it was asked for, which is not answered again) and counted as an end
// of its own, so a start that never finishes is retried only as often as a
// process that keeps dying, and then the window says the page stopped.
gboolean GtkShell::on_boot_wait_over(gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  shell->boot_wait_ = 0;
  shell->end_stalled_start();
  return G_SOURCE_REMOVE;
}

void GtkShell::end_stalled_start() {
  if (view_ == nullptr || stopped_ != nullptr || !recovery_.boot_overdue(PageRecovery::Clock::now())) return;
  logs::warn("boot", "the page loaded again did not say it was ready within " +
                         std::to_string(kRecoveredBootWait.count()) +
                         " s; its web process is taken for one whose start stalled, and ended");
  webkit_web_view_terminate_web_process(view_);
  answer_end(ProcessEnd::Stalled);
}

// The dead page's last frame takes nothing and says nothing: the notice
// takes its place until the user asks for the page again.
void GtkShell::show_page_stopped() {
  if (pages_ == nullptr || stopped_ != nullptr) return;
  stopped_ = build_page_stopped_notice(page_look_, [this] { load_page_again(); });
  gtk_stack_add_named(GTK_STACK(pages_), stopped_, "stopped");
  gtk_stack_set_visible_child(GTK_STACK(pages_), stopped_);
}

void GtkShell::load_page_again() {
  if (stopped_ == nullptr) return;
  logs::info("boot", "the user asked for the page again after its web process kept ending");
  recovery_.loaded_by_user();
  gtk_stack_set_visible_child(GTK_STACK(pages_), GTK_WIDGET(view_));
  // Not from inside the button's own signal.
  GtkWidget* notice = stopped_;
  stopped_ = nullptr;
  post_to_main([this, notice] {
    gtk_widget_destroy(notice);
    reload_page();
  });
}

void GtkShell::build_window() {
  const WindowOptions& options = context_.window;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
  GdkGeometry limits{};
  limits.min_width = options.min_width;
  limits.min_height = options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_window_destroyed), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);

  WebKitWebContext* web_context = build_web_context();
  view_ = build_view(web_context);
  g_object_unref(web_context);  // the view keeps it
  page_look_.is_zh = locale::system_is_zh();
  pages_ = gtk_stack_new();
  gtk_stack_add_named(GTK_STACK(pages_), GTK_WIDGET(view_), "page");
  gtk_container_add(GTK_CONTAINER(window_), pages_);
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_show(pages_);
  if (options.visible) gtk_widget_show(window_);
  window_alive_.store(true);
}

void GtkShell::set_invoke_handler(InvokeHandler handler) { invoke_ = std::move(handler); }

void GtkShell::load_page() {
  std::string uri = std::string(kAppOrigin) + "/" + context_.window.page;
  webkit_web_view_load_uri(view_, uri.c_str());
}

void GtkShell::close_window() {
  run_on_main([this] { destroy_main(); });
}

void GtkShell::destroy_main() {
  if (close_wait_ != 0) {
    g_source_remove(close_wait_);
    close_wait_ = 0;
  }
  if (window_ != nullptr) gtk_widget_destroy(window_);
}

// The close button asks the page first: an editor may hold edits the user
// has not saved, and the page then keeps the window and asks the user, who
// closes it from there (window action "close").
gboolean GtkShell::on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkShell*>(self)->ask_page_before_close();
  return TRUE;
}

void GtkShell::ask_page_before_close() {
  if (view_ == nullptr || page_uri().rfind(kAppOrigin, 0) != 0) {
    destroy_main();
    return;
  }
  if (close_wait_ != 0) return;  // the question of an earlier press is still out
  close_wait_ = g_timeout_add(kCloseAnswerWaitMs, on_close_wait_over, this);
  webkit_web_view_evaluate_javascript(view_, kCloseQuestion, -1, nullptr, nullptr, nullptr, on_close_answer, this);
}

void GtkShell::on_close_answer(GObject* source, GAsyncResult* result, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  const bool keep = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value) != FALSE;
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
  if (shell->close_wait_ == 0) return;  // the wait ran out: the window is gone already
  g_source_remove(shell->close_wait_);
  shell->close_wait_ = 0;
  if (!keep) shell->destroy_main();
}

void GtkShell::let_page_finish(std::function<void()> then) {
  if (view_ == nullptr || !is_app_uri(page_uri())) return then();
  // Held by the time-out and by the page's answer; the last one frees it.
  auto* ending = new std::shared_ptr<PageEnding>(std::make_shared<PageEnding>());
  (*ending)->then = std::move(then);
  (*ending)->timeout = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kEndWriteWaitMs,
      [](gpointer data) -> gboolean {
        auto& held = *static_cast<std::shared_ptr<PageEnding>*>(data);
        held->timeout = 0;  // this source ends with this call
        held->finish();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<PageEnding>(*ending),
      [](gpointer data) { delete static_cast<std::shared_ptr<PageEnding>*>(data); });
  webkit_web_view_call_async_javascript_function(view_, kEndingCall, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_page_finished, ending);
}

void GtkShell::on_page_finished(GObject* source, GAsyncResult* result, gpointer ending) {
  std::unique_ptr<std::shared_ptr<PageEnding>> held(static_cast<std::shared_ptr<PageEnding>*>(ending));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
  (*held)->finish();
}

gboolean GtkShell::on_close_wait_over(gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  shell->close_wait_ = 0;
  shell->destroy_main();
  return G_SOURCE_REMOVE;
}

void GtkShell::on_window_destroyed(GtkWidget*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  shell->window_alive_.store(false);
  shell->window_ = nullptr;
  shell->view_ = nullptr;
  shell->pages_ = nullptr;
  shell->stopped_ = nullptr;
  if (gtk_main_level() > 0) gtk_main_quit();  // closing the window ends the program
}

void GtkShell::on_view_close(WebKitWebView*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (shell->window_ != nullptr) gtk_widget_destroy(shell->window_);
}

GtkWindow* GtkShell::live_window() const { return window_ != nullptr ? GTK_WINDOW(window_) : nullptr; }

void GtkShell::show_main() {
  if (window_ != nullptr) gtk_widget_show(window_);
}

void GtkShell::focus_main() {
  if (window_ != nullptr) gtk_window_present(GTK_WINDOW(window_));
}

// ---- Shell -------------------------------------------------------------------

namespace {

std::string event_script(const std::string& event, const json& payload) {
  return "window.__veltrinEvent && window.__veltrinEvent(" + jsonx::dump(json(event)) + ", " + jsonx::dump(payload) +
         ")";
}

}  // namespace

void GtkShell::emit(const std::string& event, const json& payload) {
  run_on_main([this, script = event_script(event, payload)] {
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

void GtkShell::emit_then(const std::string& event, const json& payload, std::function<void()> taken) {
  run_on_main([this, script = event_script(event, payload), taken = std::move(taken)]() mutable {
    if (view_ != nullptr) {
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
    // The sender goes on a frame later, from the queue: behind the answers
    // and redraws waiting there, and no faster than the page draws. Asking
    // WebKit to report each script's end instead makes it build a value in
    // this process for every event; under a stream of events the program
    // crashed in WebKit as it let those go.
    post_to_main_after(kEventPacing, std::move(taken));
  });
}

void GtkShell::post_to_main(std::function<void()> task) { shell::post_to_main(std::move(task)); }

bool GtkShell::window_exists(const std::string& label) { return is_main_label(label) && window_alive_.load(); }

bool GtkShell::window_visible(const std::string& label) {
  if (!window_exists(label)) return false;
  return call_on_main<bool>([this] { return window_ != nullptr && gtk_widget_get_visible(window_); });
}

void GtkShell::show_window(const std::string& label) {
  if (window_exists(label)) run_on_main([this] { show_main(); });
}

void GtkShell::focus_window(const std::string& label) {
  if (window_exists(label)) run_on_main([this] { focus_main(); });
}

void GtkShell::listen(const std::string& event, std::function<void(const json&)> callback) {
  std::lock_guard lock(listeners_mutex_);
  listeners_[event].push_back(std::move(callback));
}

std::vector<std::string> GtkShell::pick_files(const FileDialogRequest& request) {
  return run_file_dialog([this] { return live_window(); }, DialogKind::OpenFiles, request);
}

std::optional<std::string> GtkShell::pick_folder(const FileDialogRequest& request) {
  auto paths = run_file_dialog([this] { return live_window(); }, DialogKind::OpenFolder, request);
  if (paths.empty()) return std::nullopt;
  return paths.front();
}

std::optional<std::string> GtkShell::pick_save_path(const FileDialogRequest& request) {
  auto paths = run_file_dialog([this] { return live_window(); }, DialogKind::Save, request);
  if (paths.empty()) return std::nullopt;
  return paths.front();
}

// ---- BridgeHost --------------------------------------------------------------

std::string GtkShell::page_uri() {
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  return uri != nullptr ? uri : "";
}

bool GtkShell::invoke(std::string_view name, ArgsSource args, Reply reply, Wanted wanted) {
  if (!invoke_) return false;
  return invoke_(name, std::move(args), std::move(reply), std::move(wanted));
}

void GtkShell::page_event(const std::string& event, const json& payload) {
  if (event == kPageLanguageEvent && payload.is_string()) page_look_.is_zh = payload.get<std::string>() == "zh";
  if (event == kPageThemeEvent && payload.is_string()) page_look_.dark = payload.get<std::string>() == "dark";
  if (event == "boot-ready") {
    if (auto notice = recovery_.notice_on_boot()) {
      logs::info("boot", "the page is back after its web process ended, and is told so");
      emit(kPageRecoveredEvent, *notice);
    }
  }
  std::vector<std::function<void(const json&)>> callbacks;
  {
    std::lock_guard lock(listeners_mutex_);
    auto it = listeners_.find(event);
    if (it != listeners_.end()) callbacks = it->second;
  }
  for (const auto& callback : callbacks) {
    try {
      callback(payload);
    } catch (const std::exception& error) {
      logs::error("boot", "listener of " + event + " failed: " + error.what());
    }
  }
}

bool GtkShell::window_action(std::string_view action) {
  if (action == "show") {
    show_main();
    return true;
  }
  if (action == "focus") {
    focus_main();
    return true;
  }
  if (action == "close") {
    // After the reply to this message is on its way, not inside its handler.
    post_to_main([this] { destroy_main(); });
    return true;
  }
  return false;
}

}  // namespace shell
