// The shared application state (support::CommandStateTest) over every
// command, with the fake provider as its active model, and writers for the
// task rows the tests arrange. Provider bounds are short so a fault ends a
// test with an error instead of hanging it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/generation_options.h"
#include "fakes/fake_provider.h"
#include "platform/ids.h"
#include "startup/register_commands.h"
#include "support/command_state_test.h"
#include "support/state_rows.h"

namespace tasks_test {

using namespace std::chrono_literals;
using fakes::ScriptedResponse;

using support::kCompletions;

/// An agent that needs nothing but the reply itself from the provider.
inline constexpr const char* kPlainCaps = support::kReplyOnlyCaps;

inline std::string piece(std::string_view content) { return support::sse_piece(content); }

/// Sets the process time zone for one test and restores the previous one.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

/// The instant in ms of a wall-clock time at a fixed UTC offset in hours.
inline int64_t wall(int year, int month, int day, int hour, int minute, int offset_hours, int second = 0) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return (static_cast<int64_t>(timegm(&t)) - offset_hours * 3600LL) * 1000;
}

/// A `TaskInput` object that passes every check; tests change single keys.
inline json task_input(const std::string& name = "Morning brief") {
  return json{{"name", name},
              {"description", "d"},
              {"taskType", "scheduled"},
              {"enabled", true},
              {"agentId", nullptr},
              {"triggerType", "daily"},
              {"triggerConfigJson", R"({"time":"09:00"})"},
              {"timezone", "Asia/Shanghai"},
              {"prompt", "Summarise the news"},
              {"contextConfigJson", "{}"},
              {"outputConfigJson", "{}"},
              {"notificationConfigJson", "{}"},
              {"permissionConfigJson", "{}"},
              {"retryConfigJson", "{}"}};
}

class TaskDb : public support::CommandStateTest {
 protected:
  void register_commands(app::CommandTable& table) override { startup::register_all_commands(table); }

  void SetUp() override {
    CommandStateTest::SetUp();
    if (HasFatalFailure()) return;
    db.set_language("en");
    db.point_providers_at(fake.base_url());
    agent = db.add_agent("Helper", kPlainCaps);
    options.stream_timeouts = {5s, 20s};
    options.completion_timeouts = {5s, 20s};
  }

  /// Inserts a task row directly; returns its id.
  std::string add_task(const std::string& name, const std::string& prompt, const std::string& trigger_type = "manual",
                       const std::string& trigger_config = "{}", const std::string& output_config = "{}",
                       std::optional<int64_t> next_run_at = std::nullopt, int enabled = 1) {
    std::string id = ids::new_prefixed_id("task");
    db.exec("INSERT INTO tasks (id, name, agent_id, trigger_type, trigger_config_json, prompt, output_config_json, "
            "next_run_at, enabled, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1, 1)",
            id, name, agent, trigger_type, trigger_config, prompt, output_config, next_run_at, enabled);
    return id;
  }

  /// Invokes a command through the real dispatcher and waits for its answer
  /// (sync or async).
  Result<json> call(const std::string& name, const json& args = json::object()) { return invoke(name, args); }

  std::vector<json> run_events() const {
    std::vector<json> out;
    for (const auto& event : shell->events_named("task_run_event")) out.push_back(event.payload);
    return out;
  }

  support::StateRows db{state_, data_dir()};
  fakes::FakeProvider fake;
  std::shared_ptr<FakeShell>& shell = shell_;
  app::AppHandle& app = *app_;
  chat::GenerationOptions options;
  std::string agent;
};

}  // namespace tasks_test
