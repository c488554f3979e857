// The invoke handler: finds a command by its exact name, decodes its
// arguments strictly, hands in the application state and runs the handler:
// sync commands one at a time in call order (on the command thread when one
// is given, else inside the call), async commands as detached tasks on the
// async runtime. It is the one place where failures become answer text: an
// exception escaping a handler is caught here and answered as an error; a
// PoisonableMutex guard destroyed while it unwinds poisons its lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "app/app_handle.h"
#include "app/command.h"
#include "platform/json.h"
#include "platform/result.h"

namespace app {

/// One thread that runs posted work one item at a time, in the order it was
/// posted. The window's sync commands run here so that none of them, however
/// slow, holds the GTK main thread: painting, input and event delivery go on
/// while a command waits on a child process or the network.
class CommandThread {
 public:
  /// Starts the thread. Fails only when the system has no thread to give.
  static Result<std::shared_ptr<CommandThread>> start();
  /// Runs what is still queued, then joins. Needs: not called on the thread.
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  /// Queues `work`; never blocks and never runs it on the caller's thread.
  void post(std::function<void()> work);

 private:
  CommandThread() = default;
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

/// How long an async call waits for the state when the setup hook runs on
/// the command thread (the window's start).
inline constexpr std::chrono::milliseconds kStateWait{60'000};

class Dispatcher {
 public:
  using Reply = std::function<void(Result<json>)>;

  /// Without `commands`, sync commands answer inside the call (tests rely
  /// on that). With it, they are queued on that thread, where the window
  /// runs its setup hook first; async calls that take the state then wait
  /// up to kStateWait for it instead of failing at once.
  Dispatcher(std::shared_ptr<const CommandTable> table, AppHandle app,
             std::shared_ptr<CommandThread> commands = nullptr);

  /// False for a name that is not in the table: nothing runs and `reply` is
  /// not called (the shell rejects the call as unknown). Otherwise `reply` is
  /// called exactly once: for a sync command before this returns, or, with a
  /// command thread, from that thread once every sync call made before it
  /// has been answered; for an async one later, from a runtime thread
  /// (argument errors included).
  bool invoke(std::string_view name, const json& args, Reply reply) const;

  const CommandTable& table() const { return *table_; }

 private:
  std::shared_ptr<const CommandTable> table_;
  AppHandle app_;
  std::shared_ptr<CommandThread> commands_;
};

/// The error of a state-taking command called before setup registered the
/// state.
Error state_not_registered(std::string_view command);

/// The unknown-command text the shell sends back for a name not in the table.
std::string unknown_command_text(std::string_view name);

}  // namespace app
