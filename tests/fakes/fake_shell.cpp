// FakeShell: recording, scripted stand-in for the desktop shell.
#include "fakes/fake_shell.h"

// Plays a desktop shell in memory: calls made through the Shell interface are recorded or change
// window state, while a test fires listeners, runs posted tasks and scripts dialog answers. One
// mutex guards the shared state, and callbacks, tasks and wait conditions run with it released, so
// they may call back into the shell. Changes to events, tasks, listeners and windows end in
// changed(), which advances the generation number that wait_until compares. Dialog answers have to
// be scripted before the dialog is requested.
FakeShell::FakeShell() { windows_["main"] = Window{}; }

// Takes the mutex itself, and std::mutex is not recursive, so callers must leave their own locked
// block first.
void FakeShell::changed() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  changed_.notify_all();
}

void FakeShell::emit(const std::string& event, const json& payload) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(Event{event, payload});
  }
  changed();
}

void FakeShell::post_to_main(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
  }
  changed();
}

bool FakeShell::window_exists(const std::string& label) {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

bool FakeShell::window_visible(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.visible;
}

void FakeShell::show_window(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    // An unknown label changes nothing, so no window is created and no waiter is woken.
    if (it == windows_.end()) return;
    it->second.visible = true;
    ++it->second.show_count;
  }
  changed();
}

void FakeShell::focus_window(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    // The flag is cleared on every window, the target included, before the target gets it back.
    // The lookup comes first so that an unknown label leaves the old focus alone.
    for (auto& [name, window] : windows_) window.focused = false;
    it->second.focused = true;
    ++it->second.focus_count;
  }
  changed();
}

void FakeShell::listen(const std::string& event, std::function<void(const json&)> callback) {
  {
    std::lock_guard lock(mutex_);
    listeners_[event].push_back(std::move(callback));
  }
  changed();
}

std::vector<std::string> FakeShell::pick_files(const FileDialogRequest& request) {
  std::lock_guard lock(mutex_);
  // Recorded before the script is consulted, so cancelled dialogs show up in dialog_requests()
  // too.
  dialog_requests_.push_back(request);
  if (file_answers_.empty()) return {};
  auto answer = std::move(file_answers_.front());
  file_answers_.pop_front();
  return answer;
}

std::optional<std::string> FakeShell::pick_folder(const FileDialogRequest& request) {
  std::lock_guard lock(mutex_);
  dialog_requests_.push_back(request);
  if (folder_answers_.empty()) return std::nullopt;
  auto answer = std::move(folder_answers_.front());
  folder_answers_.pop_front();
  return answer;
}

std::optional<std::string> FakeShell::pick_save_path(const FileDialogRequest& request) {
  std::lock_guard lock(mutex_);
  dialog_requests_.push_back(request);
  if (save_answers_.empty()) return std::nullopt;
  auto answer = std::move(save_answers_.front());
  save_answers_.pop_front();
  return answer;
}

std::vector<FakeShell::Event> FakeShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<FakeShell::Event> FakeShell::events_named(const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> matching;
  for (const auto& event : events_) {
    if (event.name == name) matching.push_back(event);
  }
  return matching;
}

// Takes one task per lock and runs it unlocked, so a task may post more and those run in the same
// call: two queued tasks, the first of which posts a third, give 3.
size_t FakeShell::run_posted() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) return ran;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    task();
    ++ran;
  }
}

size_t FakeShell::fire(const std::string& event, const json& payload) {
  std::vector<std::function<void(const json&)>> callbacks;
  {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(event);
    // A copy lets a callback call listen() without upsetting the loop; a listener added that way
    // first runs at the next fire().
    if (it != listeners_.end()) callbacks = it->second;
  }
  for (const auto& callback : callbacks) callback(payload);
  return callbacks.size();
}

size_t FakeShell::listener_count(const std::string& event) const {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(event);
  return it == listeners_.end() ? 0 : it->second.size();
}

void FakeShell::set_window(const std::string& label, std::optional<Window> window) {
  {
    std::lock_guard lock(mutex_);
    if (window) windows_[label] = *window;
    else windows_.erase(label);
  }
  changed();
}

std::optional<FakeShell::Window> FakeShell::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

void FakeShell::script_files(std::vector<std::string> answer) {
  std::lock_guard lock(mutex_);
  file_answers_.push_back(std::move(answer));
}

void FakeShell::script_folder(std::optional<std::string> answer) {
  std::lock_guard lock(mutex_);
  folder_answers_.push_back(std::move(answer));
}

void FakeShell::script_save_path(std::optional<std::string> answer) {
  std::lock_guard lock(mutex_);
  save_answers_.push_back(std::move(answer));
}

std::vector<FileDialogRequest> FakeShell::dialog_requests() const {
  std::lock_guard lock(mutex_);
  return dialog_requests_;
}

bool FakeShell::wait_until(const std::function<bool(const FakeShell&)>& ready, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(mutex_);
      // Read before the check: a change landing between ready() and the wait makes generation_
      // differ from seen, so the wait returns at once instead of missing it.
      seen = generation_;
    }
    if (ready(*this)) return true;
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return generation_ != seen; })) {
      // ready() calls accessors that lock the mutex themselves, so it must be released before this
      // last check at the deadline.
      lock.unlock();
      return ready(*this);
    }
  }
}
