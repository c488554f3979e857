// The application handle: what commands and background jobs hold to reach
// the desktop shell and the one AppState that setup registers. Copies share
// the same registry, so a job started before registration sees the state once
// it is there, and every job keeps the shell alive for as long as it runs.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

class Shell;
struct AppState;

namespace app {

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<Shell> shell) : shared_(std::make_shared<Shared>(std::move(shell))) {}

  Shell& shell() const { return *shared_->shell; }
  const std::shared_ptr<Shell>& shell_ptr() const { return shared_->shell; }

  /// The registered state, or null while none is registered.
  std::shared_ptr<AppState> state() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state;
  }

  /// Registers the state. There is one per process: a second registration is
  /// refused (false) and changes nothing.
  bool manage(std::shared_ptr<AppState> state) const {
    std::lock_guard lock(shared_->mutex);
    if (shared_->state) return false;
    shared_->state = std::move(state);
    return true;
  }

 private:
  struct Shared {
    explicit Shared(std::shared_ptr<Shell> s) : shell(std::move(s)) {}
    std::shared_ptr<Shell> shell;
    std::mutex mutex;
    std::shared_ptr<AppState> state;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace app
