// A real database and data folder (the session test fixture), the real
// dispatcher over the full command table and a FakeShell whose dialogs the
// test scripts; `call` waits for an asynchronous command's answer.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/app_handle.h"
#include "app/dispatcher.h"
#include "fakes/fake_shell.h"
#include "sessions/session_db.h"
#include "startup/register_commands.h"

namespace attachtest {

namespace fs = std::filesystem;

class AttachmentTest : public ::testing::Test {
 protected:
  AttachmentTest() : app_(shell_), dispatcher_(startup::build_command_table(), app_) { app_.manage(db.state_ptr()); }

  /// Invokes a command (sync or async) and waits for its one answer.
  Result<json> call(const std::string& name, const json& args) {
    auto promise = std::make_shared<std::promise<Result<json>>>();
    auto answer = promise->get_future();
    bool known = dispatcher_.invoke(name, args, [promise](Result<json> r) { promise->set_value(std::move(r)); });
    if (!known) return fail("unknown command " + name);
    if (answer.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return fail("no answer from " + name);
    return answer.get();
  }

  /// A file outside the data folder, as a user would pick it.
  fs::path outside_file(const std::string& name, const std::string& content) {
    fs::path path = db.dir() / "picked" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path store_root() const { return db.dir() / "message-attachments"; }

  testdb::SessionDb db;
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
  FakeShell& shell = *shell_;
  std::string agent = db.add_agent("Reader");
  std::string session = db.add_session(agent);

 private:
  app::AppHandle app_;
  app::Dispatcher dispatcher_;
};

}  // namespace attachtest
