// FakeShell: the desktop shell as tests need it. It records every emitted
// event (thread-safe), keeps window state for labels ("main" exists, hidden,
// from the start), answers dialogs from a script, and lets a test fire a page
// event such as "boot-ready".
//
// post_to_main does not run the task: it queues it, and the test decides when
// the "main thread" runs by calling run_posted(). Listener callbacks run on
// the thread that calls fire(), which plays the main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"

class FakeShell : public Shell {
 public:
  struct Event {
    std::string name;
    json payload;
  };
  struct Window {
    bool visible = false;
    bool focused = false;
    int show_count = 0;
    int focus_count = 0;
  };

  FakeShell();

  // ---- Shell ----
  void emit(const std::string& event, const json& payload) override;
  void post_to_main(std::function<void()> task) override;
  bool window_exists(const std::string& label) override;
  bool window_visible(const std::string& label) override;
  void show_window(const std::string& label) override;
  void focus_window(const std::string& label) override;
  void listen(const std::string& event, std::function<void(const json&)> callback) override;
  std::vector<std::string> pick_files(const FileDialogRequest& request) override;
  std::optional<std::string> pick_folder(const FileDialogRequest& request) override;
  std::optional<std::string> pick_save_path(const FileDialogRequest& request) override;

  // ---- test controls ----
  std::vector<Event> events() const;
  std::vector<Event> events_named(const std::string& name) const;

  /// Runs every queued main-thread task (and those they queue); returns how many ran.
  size_t run_posted();

  /// Calls the listeners of `event` on this thread; returns how many there were.
  size_t fire(const std::string& event, const json& payload = nullptr);
  size_t listener_count(const std::string& event) const;

  /// Window state: add or remove a window, or read a copy of one.
  void set_window(const std::string& label, std::optional<Window> window);
  std::optional<Window> window(const std::string& label) const;

  /// Dialog script: answers are used in order; an empty script cancels.
  void script_files(std::vector<std::string> answer);
  void script_folder(std::optional<std::string> answer);
  void script_save_path(std::optional<std::string> answer);
  std::vector<FileDialogRequest> dialog_requests() const;

  /// Waits until `ready` holds (checked after every change of this shell)
  /// or `limit` passes; returns whether it holds.
  bool wait_until(const std::function<bool(const FakeShell&)>& ready,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void changed();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  uint64_t generation_ = 0;
  std::vector<Event> events_;
  std::deque<std::function<void()>> posted_;
  std::map<std::string, std::vector<std::function<void(const json&)>>> listeners_;
  std::map<std::string, Window> windows_;
  std::deque<std::vector<std::string>> file_answers_;
  std::deque<std::optional<std::string>> folder_answers_;
  std::deque<std::optional<std::string>> save_answers_;
  std::vector<FileDialogRequest> dialog_requests_;
};
