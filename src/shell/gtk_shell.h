// The real desktop shell: one GTK window "main" holding a WebKit web view
// that shows the embedded page, the page bridge, events to the page, window
// control from any thread and the native file dialogs.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/shell.h"
#include "shell/bridge.h"
#include "shell/page_recovery.h"
#include "shell/page_stopped.h"
#include "shell/shell_context.h"

namespace shell {

class PageTransfers;

/// How long the close button waits for the page to say whether it keeps the
/// window open (it holds unsaved edits and asks the user first). A page that
/// does not answer in time (not loaded, hung) does not keep the window.
inline constexpr unsigned kCloseAnswerWaitMs = 2000;

/// How long an end nobody is asked about (SIGTERM, SIGHUP, a logout) waits
/// for the page to write what it still holds (the composer's unsent text,
/// written 0.6 s after typing pauses) before the program ends anyway.
inline constexpr unsigned kEndWriteWaitMs = 2000;

/// How long a sender that waits for the page (emit_then) waits after each
/// event before it may send the next: one frame of the window.
inline constexpr std::chrono::milliseconds kEventPacing{16};

class GtkShell final : public Shell, private BridgeHost {
 public:
  /// Runs a page command: false for an unknown name (neither `args` nor
  /// `reply` called), otherwise `reply` is called exactly once, from any
  /// thread. Called on the main thread: `args` is to be called where the
  /// command runs.
  using InvokeHandler = std::function<bool(std::string_view name, ArgsSource args, Reply reply, Wanted wanted)>;

  /// Builds the web context, the hidden window and its view. Needs: GTK is
  /// initialised and the caller is the main thread.
  static std::shared_ptr<GtkShell> create(const ShellContext& context);
  ~GtkShell() override;

  /// Sets where page commands go; before `load_page`.
  void set_invoke_handler(InvokeHandler handler);
  /// Starts loading the page into the view.
  void load_page();
  /// Destroys the window, which ends the main loop as the user closing it
  /// does; from any thread.
  void close_window();
  /// The notice shown in place of a page that is no longer loaded again by
  /// itself (page_stopped.h), or null while the page is shown. Main thread.
  GtkWidget* page_stopped_notice() const { return stopped_; }
  /// Before an end nobody can be asked about: has the page write what it
  /// still holds (`window.__veltrinEnding()`, a promise) and calls `then`
  /// once it has, once kEndWriteWaitMs passed, or at once when the view
  /// shows no page of the app. `then` is called exactly once, on the main
  /// thread. Main thread only.
  void let_page_finish(std::function<void()> then);

  // Shell
  void emit(const std::string& event, const json& payload) override;
  void emit_then(const std::string& event, const json& payload, std::function<void()> taken) override;
  void post_to_main(std::function<void()> task) override;
  bool window_exists(const std::string& label) override;
  bool window_visible(const std::string& label) override;
  void show_window(const std::string& label) override;
  void focus_window(const std::string& label) override;
  void listen(const std::string& event, std::function<void(const json&)> callback) override;
  std::vector<std::string> pick_files(const FileDialogRequest& request) override;
  std::optional<std::string> pick_folder(const FileDialogRequest& request) override;
  std::optional<std::string> pick_save_path(const FileDialogRequest& request) override;

 private:
  explicit GtkShell(const ShellContext& context);
  void build_window();
  WebKitWebContext* build_web_context();
  WebKitWebView* build_view(WebKitWebContext* web_context);

  // BridgeHost (main thread)
  std::string page_uri() override;
  bool invoke(std::string_view name, ArgsSource args, Reply reply, Wanted wanted) override;
  void page_event(const std::string& event, const json& payload) override;
  bool window_action(std::string_view action) override;

  bool is_main_label(const std::string& label) const { return label == context_.window.label; }
  GtkWindow* live_window() const;
  void show_main();
  void focus_main();
  void destroy_main();
  void ask_page_before_close();
  static gboolean on_delete_event(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_close_answer(GObject* source, GAsyncResult* result, gpointer self);
  static void on_page_finished(GObject* source, GAsyncResult* result, gpointer ending);
  static gboolean on_close_wait_over(gpointer self);
  static void on_window_destroyed(GtkWidget* widget, gpointer self);
  static void on_view_close(WebKitWebView* view, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  void recover_page(WebKitWebProcessTerminationReason reason);
  void answer_end(ProcessEnd end);
  void reload_page();
  static gboolean on_boot_wait_over(gpointer self);
  void end_stalled_start();
  void show_page_stopped();
  void load_page_again();

  ShellContext context_;
  GtkWidget* window_ = nullptr;     // main thread only
  WebKitWebView* view_ = nullptr;   // main thread only; owned by window_
  GtkWidget* pages_ = nullptr;      // main thread only; the view, or the notice in its place
  GtkWidget* stopped_ = nullptr;    // main thread only; the notice while it is shown
  PageLook page_look_;              // main thread only; the language and theme the page last said it shows
  std::atomic<bool> window_alive_{false};
  guint close_wait_ = 0;            // main thread only; the pending close question's time-out
  guint boot_wait_ = 0;             // main thread only; the wait for a page loaded again to say "boot-ready"
  InvokeHandler invoke_;
  std::shared_ptr<PageTransfers> transfers_;  // main thread only; shared with replies still to come
  PageRecovery recovery_;                     // main thread only
  std::mutex listeners_mutex_;
  std::map<std::string, std::vector<std::function<void(const json&)>>, std::less<>> listeners_;
};

}  // namespace shell
