#include "app/dispatcher.h"

#include <exception>
#include <string>
#include <utility>

#include "app/app_state.h"
#include "logs/log.h"
#include "platform/runtime.h"

namespace app {

namespace {

// Decodes, runs and answers one call on the current thread. Never throws.
void run_call(const CommandTable& table, const AppHandle& app, const CommandSpec& spec, const json& payload,
              const Dispatcher::Reply& reply) {
  Result<json> answer = fail("");
  try {
    std::shared_ptr<AppState> state = app.state();
    if (spec.takes_state && !state) {
      answer = state_not_registered(spec.name);
    } else if (auto args = decode_args(spec, payload, table); !args.ok()) {
      answer = args.take_error();
    } else {
      Call call{spec.name, args.value(), state.get(), app.shell(), app};
      answer = table.handler(spec.name)(call);
    }
  } catch (const std::exception& e) {
    std::string text = "command `" + std::string(spec.name) + "` failed: " + e.what();
    logs::error("dispatcher", text);
    answer = fail(std::move(text));
  } catch (...) {
    std::string text = "command `" + std::string(spec.name) + "` failed: unknown exception";
    logs::error("dispatcher", text);
    answer = fail(std::move(text));
  }
  reply(std::move(answer));
}

}  // namespace

Error state_not_registered(std::string_view command) {
  return fail("state not managed for field `state` on command `" + std::string(command) +
              "`: the application state is not registered yet");
}

std::string unknown_command_text(std::string_view name) { return "command " + std::string(name) + " not found"; }

Dispatcher::Dispatcher(std::shared_ptr<const CommandTable> table, AppHandle app)
    : table_(std::move(table)), app_(std::move(app)) {}

bool Dispatcher::invoke(std::string_view name, const json& args, Reply reply) const {
  const CommandSpec* spec = table_->find(name);
  if (spec == nullptr) return false;
  if (spec->mode == Mode::Sync) {
    run_call(*table_, app_, *spec, args, reply);
    return true;
  }
  // The task owns everything it needs: the caller's objects may be gone by
  // the time it runs.
  runtime::spawn([table = table_, app = app_, spec, payload = args, reply = std::move(reply)] {
    run_call(*table, app, *spec, payload, reply);
  });
  return true;
}

}  // namespace app
