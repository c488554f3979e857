// The desktop shell as the core sees it. The real one (src/shell/) wraps GTK
// and WebKit; tests use FakeShell. Every method may be called from any thread
// unless it says otherwise.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};

struct FileDialogRequest {
  std::string title;
  std::vector<FileFilter> filters;
  bool multiple = false;
  std::optional<std::string> default_name;  // save dialogs
  std::optional<std::string> start_folder = std::nullopt;  // the folder shown first (a byte path)
};

class Shell {
 public:
  virtual ~Shell() = default;

  /// Sends an event to the page.
  virtual void emit(const std::string& event, const json& payload) = 0;

  /// Sends an event to the page and calls `taken` once the page may be sent
  /// another, so a sender that produces faster than the window can run its
  /// events holds back and joins what it has. The window calls `taken` from
  /// the main thread's queue a frame after the event went out, behind the
  /// answers and redraws queued meanwhile; this default, for shells without
  /// a page, calls it right after emit on the caller's thread.
  virtual void emit_then(const std::string& event, const json& payload, std::function<void()> taken) {
    emit(event, payload);
    taken();
  }

  /// Runs `task` on the main thread (the window's event loop) soon.
  virtual void post_to_main(std::function<void()> task) = 0;

  virtual bool window_exists(const std::string& label) = 0;
  virtual bool window_visible(const std::string& label) = 0;
  virtual void show_window(const std::string& label) = 0;
  virtual void focus_window(const std::string& label) = 0;

  /// Calls `callback` on the main thread each time the page emits `event`.
  virtual void listen(const std::string& event, std::function<void(const json&)> callback) = 0;

  /// Native dialogs; they block the calling worker thread (never the main
  /// thread) until the user answers. Empty result: cancelled. Each entry is
  /// a local file's absolute byte path, or, for a chosen item that has no
  /// local path, its URI: callers turn entries into paths with
  /// paths::from_dialog_entry, which refuses the second kind.
  virtual std::vector<std::string> pick_files(const FileDialogRequest& request) = 0;
  virtual std::optional<std::string> pick_folder(const FileDialogRequest& request) = 0;
  virtual std::optional<std::string> pick_save_path(const FileDialogRequest& request) = 0;
};
