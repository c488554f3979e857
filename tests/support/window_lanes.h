// Commands run the way the window runs them: every real handler behind the
// command lanes, answers kept by a tag. A command of the Leaves lane can be
// held right after it leaves its lane until the test lets it go on, so the
// commands called after it surely run in between: a command that reads or
// writes after leaving then shows what it would do at the worst moment. A
// command can also be held in its place in line, so whatever does not wait
// for it surely runs first.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/app_handle.h"
#include "app/command.h"
#include "app/dispatcher.h"
#include "platform/json.h"
#include "platform/result.h"
#include "startup/register_commands.h"
#include "support/gate.h"

namespace support {

class WindowLanes {
 public:
  /// How long a test waits for an answer before it calls the command hung.
  static constexpr std::chrono::seconds kAnswerWait{60};

  explicit WindowLanes(const app::AppHandle& app) : app_(app) {
    startup::register_all_commands(*table_);
    auto lanes = app::CommandLanes::start();
    EXPECT_TRUE(lanes.ok()) << lanes.error();
    if (lanes.ok()) lanes_ = lanes.take_value();
  }

  ~WindowLanes() {
    let_go();
    dispatcher_.reset();
    lanes_.reset();  // answers what is still queued, then joins
  }

  WindowLanes(const WindowLanes&) = delete;
  WindowLanes& operator=(const WindowLanes&) = delete;

  /// From now on `name` stops right after it leaves its lane until let_go().
  /// Call before the first send.
  void hold_after_leaving(const std::string& name) {
    app::Handler real = table_->handler(name);
    auto held = held_;
    table_->set_handler(name, [real, held](const app::Call& call) {
      app::Call on_hold = call;
      on_hold.on_leave_lane = [&call, held] {
        call.leave_lane();
        held->pass();
      };
      return real(on_hold);
    });
  }

  /// From now on `name` stops in its place in line, before its handler
  /// runs, until let_go(): an ordered command then holds the ordered lane.
  /// Call before the first send.
  void hold_in_line(const std::string& name) {
    app::Handler real = table_->handler(name);
    auto held = held_;
    table_->set_handler(name, [real, held](const app::Call& call) {
      held->pass();
      return real(call);
    });
  }

  /// Lets every held command go on.
  void let_go() { held_->open(); }

  /// Sends a command as the page does, without waiting for its answer.
  void send(const std::string& tag, const std::string& name, const json& args = json::object()) {
    if (!dispatcher_) dispatcher_ = std::make_unique<app::Dispatcher>(table_, app_, lanes_);
    ASSERT_TRUE(dispatcher_->invoke(name, args, [answers = answers_, tag](Result<json> answer) {
      answers->put(tag, std::move(answer));
    })) << name;
  }

  /// The answer of the command sent as `tag`, once it comes.
  Result<json> answer(const std::string& tag) { return answers_->take(tag, kAnswerWait); }

 private:
  class Answers {
   public:
    void put(const std::string& tag, Result<json> answer) {
      {
        std::lock_guard lock(mutex_);
        answers_.insert_or_assign(tag, std::move(answer));
      }
      changed_.notify_all();
    }
    Result<json> take(const std::string& tag, std::chrono::seconds limit) {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, limit, [&] { return answers_.contains(tag); })) {
        return fail(tag + " was never answered");
      }
      return answers_.at(tag);
    }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Result<json>> answers_;
  };

  app::AppHandle app_;
  std::shared_ptr<app::CommandTable> table_ = std::make_shared<app::CommandTable>();
  std::shared_ptr<app::CommandLanes> lanes_;
  std::unique_ptr<app::Dispatcher> dispatcher_;
  std::shared_ptr<Gate> held_ = std::make_shared<Gate>();
  std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
};

}  // namespace support
