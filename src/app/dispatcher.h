// The invoke handler: finds a command by its exact name, decodes its
// arguments strictly, hands in the application state and runs the handler,
// inside the call (sync commands) or as a detached task on the async runtime
// (async commands). It is the one place where failures become answer text:
// an exception escaping a handler is caught here and answered as an error;
// a PoisonableMutex guard destroyed while it unwinds poisons its lock.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "app/app_handle.h"
#include "app/command.h"
#include "platform/json.h"
#include "platform/result.h"

namespace app {

class Dispatcher {
 public:
  using Reply = std::function<void(Result<json>)>;

  Dispatcher(std::shared_ptr<const CommandTable> table, AppHandle app);

  /// False for a name that is not in the table: nothing runs and `reply` is
  /// not called (the shell rejects the call as unknown). Otherwise `reply` is
  /// called exactly once: before this returns for a sync command; later,
  /// from a runtime thread, for an async one (argument errors included).
  bool invoke(std::string_view name, const json& args, Reply reply) const;

  const CommandTable& table() const { return *table_; }

 private:
  std::shared_ptr<const CommandTable> table_;
  AppHandle app_;
};

/// The error of a state-taking command called before setup registered the
/// state.
Error state_not_registered(std::string_view command);

/// The unknown-command text the shell sends back for a name not in the table.
std::string unknown_command_text(std::string_view name);

}  // namespace app
