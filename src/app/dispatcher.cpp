// The dispatcher and the command thread that keeps sync commands off the
// window's main thread.
#include "app/dispatcher.h"

#include <pthread.h>

#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "app/app_state.h"
#include "logs/log.h"
#include "platform/runtime.h"

namespace app {

namespace {

// Decodes, runs and answers one call on the current thread. Never throws.
// `state_wait` is how long a state-taking call waits for setup to register
// the state (zero: not at all).
void run_call(const CommandTable& table, const AppHandle& app, const CommandSpec& spec, const json& payload,
              const Dispatcher::Reply& reply, std::chrono::milliseconds state_wait = {}) {
  Result<json> answer = fail("");
  try {
    std::shared_ptr<AppState> state =
        spec.takes_state && state_wait.count() > 0 ? app.wait_for_state(state_wait) : app.state();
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

// ---- CommandThread ------------------------------------------------------------

Result<std::shared_ptr<CommandThread>> CommandThread::start() {
  std::shared_ptr<CommandThread> commands(new CommandThread());
  try {
    commands->thread_ = std::thread([raw = commands.get()] { raw->loop(); });
  } catch (const std::system_error& e) {
    return fail(std::string("failed to spawn the command thread: ") + e.what());
  }
  return commands;
}

CommandThread::~CommandThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CommandThread::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void CommandThread::loop() {
  pthread_setname_np(pthread_self(), "commands");
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Every posted call is answered, even when the owner is going away.
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

// ---- Dispatcher ---------------------------------------------------------------

Dispatcher::Dispatcher(std::shared_ptr<const CommandTable> table, AppHandle app,
                       std::shared_ptr<CommandThread> commands)
    : table_(std::move(table)), app_(std::move(app)), commands_(std::move(commands)) {}

bool Dispatcher::invoke(std::string_view name, const json& args, Reply reply) const {
  const CommandSpec* spec = table_->find(name);
  if (spec == nullptr) return false;
  if (spec->mode == Mode::Sync && !commands_) {
    run_call(*table_, app_, *spec, args, reply);
    return true;
  }
  if (spec->mode == Mode::Sync) {
    // One queue, one thread: call order is answer order, and the next call
    // starts only after the previous one has answered.
    commands_->post([table = table_, app = app_, spec, payload = args, reply = std::move(reply)] {
      run_call(*table, app, *spec, payload, reply);
    });
    return true;
  }
  // The task owns everything it needs: the caller's objects may be gone by
  // the time it runs. The window's setup runs on the command thread, so an
  // async call that comes first waits for the state rather than failing.
  auto state_wait = commands_ ? kStateWait : std::chrono::milliseconds(0);
  runtime::spawn([table = table_, app = app_, spec, payload = args, reply = std::move(reply), state_wait] {
    run_call(*table, app, *spec, payload, reply, state_wait);
  });
  return true;
}

}  // namespace app
