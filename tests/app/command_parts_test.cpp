// Each command's row names the part of the stored state its handler touches,
// and that is what it waits for: the tables a handler's statements read and
// write, recorded by SQLite's authorizer on the shared connection, agree
// with its row; no row that waits in line is of every part; and a send called
// behind any of the window's writes during a knowledge upload reaches the
// model while the upload still holds its place.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "fakes/recording_opener.h"
#include "support/temp_dir.h"
#include "support/window_lanes.h"

namespace {

using namespace std::chrono_literals;

/// Rows whose handlers touch both parts. A row belongs here only with the
/// reason its order against the other part does not matter, or else it is
/// of every part and waits for an upload, holding what is called after it.
const std::map<std::string, std::string> kBothPartsOnPurpose = {
    {"delete_agent",
     "its only knowledge-part change is the cascade that removes the agent's links; a link save for the same "
     "agent queued behind an upload then finds no agent and changes nothing, the state either order leaves"},
};

bool of_knowledge_part(const std::string& table) {
  return table.starts_with("knowledge_") || table.starts_with("agent_knowledge_");
}

/// Whether the lanes look at a row's part: ordered, leaving and read rows,
/// and async rows that take the state.
bool part_is_looked_at(const app::CommandSpec& spec) {
  if (spec.mode == app::Mode::Async) return spec.takes_state;
  return spec.lane == app::Lane::Ordered || spec.lane == app::Lane::Read || spec.lane == app::Lane::Leaves;
}

TEST(CommandRows, NoRowThatWaitsInLineIsOfEveryPart) {
  app::CommandTable table;
  for (const auto& spec : table.specs()) {
    if (!part_is_looked_at(spec)) continue;
    EXPECT_NE(spec.scope, app::Scope::All)
        << spec.name << " waits for every part: name the part its handler touches";
  }
  for (const auto& [name, reason] : kBothPartsOnPurpose) EXPECT_NE(table.find(name), nullptr) << name;
}

/// The tables one command's statements touched, by what they did.
struct Touched {
  std::set<std::string> read;
  std::set<std::string> written;
};

class CommandParts : public engine_test::EngineDb {
 protected:
  /// Runs one command (inside the call, no lanes) with the authorizer
  /// recording every table its statements on the shared connection touch.
  Touched record(const std::string& name, const json& args) {
    Touched touched;
    {
      auto conn = db.state().db.lock();
      EXPECT_TRUE(conn.ok());
      // Setting an authorizer expires the prepared statements, so cached
      // ones are prepared again, and seen, when next stepped.
      sqlite3_set_authorizer((*conn)->handle(), &CommandParts::authorize, &touched);
    }
    auto answer = invoke(name, args);
    {
      auto conn = db.state().db.lock();
      sqlite3_set_authorizer((*conn)->handle(), nullptr, nullptr);
    }
    EXPECT_TRUE(answer.ok()) << name << ": " << answer.error();
    return touched;
  }

  static int authorize(void* data, int action, const char* first, const char*, const char*, const char*) {
    auto* touched = static_cast<Touched*>(data);
    if (first == nullptr || std::string_view(first).starts_with("sqlite_")) return SQLITE_OK;
    switch (action) {
      case SQLITE_READ: touched->read.insert(first); break;
      case SQLITE_INSERT:
      case SQLITE_UPDATE:
      case SQLITE_DELETE: touched->written.insert(first); break;
      default: break;
    }
    return SQLITE_OK;
  }

  /// The window's writes that used to wait for every part, each with
  /// arguments its handler accepts here.
  std::vector<std::pair<std::string, json>> writes() {
    const json agent_input = {{"name", "Helper"},
                              {"description", ""},
                              {"systemPrompt", "Be brief."},
                              {"defaultModel", ""},
                              {"capabilitiesJson", engine_test::kPlainCaps}};
    const json provider = {{"name", "Second"}, {"baseUrl", "http://127.0.0.1:9/v1"}, {"apiKey", "sk-second-000000"},
                           {"model", "gpt-test"}, {"temperature", 0.5},             {"isDefault", false}};
    const json task = {{"name", "Brief"},
                       {"description", "d"},
                       {"taskType", "scheduled"},
                       {"enabled", false},
                       {"agentId", nullptr},
                       {"triggerType", "daily"},
                       {"triggerConfigJson", R"({"time":"09:00"})"},
                       {"timezone", "UTC"},
                       {"prompt", "Summarise"},
                       {"contextConfigJson", "{}"},
                       {"outputConfigJson", "{}"},
                       {"notificationConfigJson", "{}"},
                       {"permissionConfigJson", "{}"},
                       {"retryConfigJson", "{}"}};
    const json channel = {{"channelType", "qq"},      {"name", "whatever"}, {"enabled", false},
                          {"defaultAgentId", nullptr}, {"configJson", "{}"}};
    const json server = {{"name", "Tools"},      {"enabled", false},  {"transport", "stdio"}, {"command", "node"},
                         {"argsJson", "[]"},     {"envJson", ""},     {"permissionLevel", "safe"}};
    const json voice = {{"ttsEnabled", false}, {"ttsProvider", "edge"}, {"ttsVoice", "v"}, {"sttEnabled", true},
                        {"sttProvider", "sherpa"}, {"sttLang", "en"}, {"sttModel", "whisper-1"}, {"autoSend", false}};
    return {
        {"save_ui_preferences",
         {{"preferences", {{"railCollapsed", true}, {"advancedNavExpanded", false}, {"runProgressCollapsed", true}}}}},
        {"save_run_view_mode", {{"mode", "expert"}}},
        {"save_ui_language", {{"language", "en"}, {"resolvedLanguage", "en"}}},
        {"open_session_workspace_dir", {{"sessionId", session}}},
        {"open_data_location", {{"kind", "database"}}},
        {"sherpa_set_model_tier", {{"tier", "lite"}}},
        {"save_voice_settings", {{"settings", voice}}},
        {"save_model_settings",
         {{"settings",
           {{"providerId", nullptr}, {"baseUrl", fake.base_url()}, {"apiKey", "sk-test"}, {"model", "m"},
            {"temperature", 0.7}}}}},
        {"update_agent", {{"agentId", agent}, {"input", agent_input}}},
        {"create_model_provider", {{"input", provider}}},
        {"create_task", {{"input", task}}},
        {"save_channel", {{"input", channel}}},
        {"create_mcp_server", {{"input", server}}},
        {"toggle_skill", {{"id", db.add_skill("calculator")}, {"enabled", false}}},
        {"dismiss_update", {{"version", "9.9.9"}}},
        {"clear_app_logs", json::object()},
    };
  }
};

TEST_F(CommandParts, WhatEachWriteTouchesIsThePartItsRowNames) {
  RecordingOpener opener;
  support::TempDir workspace("veltrin-parts");
  db.exec("UPDATE sessions SET workspace_dir = ?1 WHERE id = ?2", workspace.path().string(), session);
  auto table = startup::build_command_table();
  auto commands = writes();
  // Knowledge writes, which must leave the rest alone.
  commands.push_back({"create_knowledge_base", {{"input", {{"name", "Notes"}, {"description", ""}}}}});
  commands.push_back({"create_knowledge", {{"input", {{"title", "T"}, {"content", "words"}, {"source", "test"}}}}});
  commands.push_back({"save_agent_knowledge_base_ids", {{"agentId", agent}, {"knowledgeBaseIds", json::array()}}});
  commands.push_back({"delete_agent", {{"agentId", db.add_agent("Spare", engine_test::kPlainCaps)}}});
  for (const auto& [name, args] : commands) {
    SCOPED_TRACE(name);
    const app::CommandSpec* spec = table->find(name);
    ASSERT_NE(spec, nullptr);
    const Touched touched = record(name, args);
    EXPECT_FALSE(touched.read.empty() && touched.written.empty()) << "nothing recorded";
    std::set<std::string> knowledge, other_written;
    for (const auto& t : touched.read) {
      if (of_knowledge_part(t)) knowledge.insert(t);
    }
    for (const auto& t : touched.written) {
      if (of_knowledge_part(t)) {
        knowledge.insert(t);
      } else {
        other_written.insert(t);
      }
    }
    switch (spec->scope) {
      case app::Scope::AllButKnowledge:
        if (!kBothPartsOnPurpose.contains(name)) {
          EXPECT_TRUE(knowledge.empty()) << "touches the knowledge store: " << *knowledge.begin();
        }
        break;
      case app::Scope::Knowledge:
        // Reading the language for an error's words is not a dependency.
        EXPECT_TRUE(other_written.empty()) << "writes outside the knowledge store: " << *other_written.begin();
        EXPECT_FALSE(knowledge.empty());
        break;
      case app::Scope::All: ADD_FAILURE() << "of every part"; break;
    }
  }
}

// The window's own lanes, real handlers and a fake model: an upload holds
// its place in line (its text still coming), and a send called just after
// each of the writes above still reaches the model and answers meanwhile.
TEST_F(CommandParts, ASendBesideAnUploadAndAnyWriteReachesTheModelWhileTheUploadWaits) {
  RecordingOpener opener;
  fake.on("POST", engine_test::kCompletions, fakes::ScriptedResponse::sse({engine_test::piece("Hi!"), "[DONE]"}));
  support::WindowLanes window(app);
  window.hold_in_line("create_knowledge");
  window.send("upload", "create_knowledge",
              {{"input", {{"title", "Large"}, {"content", "words"}, {"source", "test"}}}});
  for (const auto& [name, args] : writes()) {
    SCOPED_TRACE(name);
    window.send(name, name, args);
    const std::string request = "req-beside-" + name;
    window.send("send " + name, "send_message", {{"sessionId", session}, {"content", "hi"}, {"requestId", request}});
    // Its answer comes once the model has answered it.
    auto sent = window.answer("send " + name);
    EXPECT_TRUE(sent.ok()) << "the send waited for the upload behind " << name << ": " << sent.error();
    (void)window.answer(name);  // answered, whatever it says
  }
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM knowledge_chunks WHERE title = 'Large'"), 0)
      << "the upload did not hold its place meanwhile";
  window.let_go();
  ASSERT_TRUE(window.answer("upload").ok());
}

}  // namespace
