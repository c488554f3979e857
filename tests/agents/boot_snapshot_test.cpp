// The start-up snapshot on a real database: its fresh-database picture, the
// session limit with the stored last session, the language choice, the
// layout and voice readings; and the status line.
#include "startup/boot_snapshot.h"
#include "startup/run_sandbox.h"

#include <gtest/gtest.h>

#include <future>

#include "agents_fixture.h"
#include "app/app_config.h"
#include "sandbox/confinement.h"
#include "support/command_state_test.h"
#include "voice/voice_settings.h"

namespace {

class BootSnapshot : public agents_test::AgentsDb {
 protected:
  // A failed build is recorded and gives a JSON null, so the caller gets a value to look at
  // instead of reading a result that is not there.
  json snapshot() {
    auto built = boot::build_boot_snapshot(db_);
    EXPECT_TRUE(built.ok()) << built.error();
    return built.ok() ? *built : json();
  }

  // The ids keep the order of the snapshot, which the tests rely on to check the sorting.
  std::vector<std::string> session_ids(const json& snap) {
    std::vector<std::string> ids;
    for (const auto& s : snap["sessions"]) ids.push_back(s["id"].get<std::string>());
    return ids;
  }

  /// `n` sessions, oldest first, all newer than the welcome session.
  std::vector<std::string> add_sessions(int n) {
    // Setting the existing sessions to 0 puts the welcome session behind all the new ones. These
    // get 1001, 1002 and so on, so ids[0] is the oldest and no two new sessions tie.
    EXPECT_TRUE(db_.execute("UPDATE sessions SET updated_at = 0").ok());
    auto agent = db_.query_row("SELECT id FROM agents LIMIT 1", [](const sqlite::Statement& r) { return r.column_text(0); });
    std::vector<std::string> ids;
    for (int i = 1; i <= n; ++i) ids.push_back(insert_session(agent.value_or(""), 1000 + i));
    return ids;
  }

  void set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(settings::upsert_app_setting(db_, key, value).ok());
  }
};

TEST_F(BootSnapshot, AFreshDatabaseShowsTheSeedsAndEveryDefault) {
  const json snap = snapshot();
  std::vector<std::string> keys;
  for (const auto& item : snap.items()) keys.push_back(item.key());
  // The keys are compared as a list, so their order is pinned as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"agents", "sessions", "uiLanguage", "runViewMode", "uiPreferences",
                                            "voiceSettings", "lastSessionId"}));
  EXPECT_EQ(snap["agents"].size(), 4u);
  ASSERT_EQ(snap["sessions"].size(), 1u);
  EXPECT_EQ(snap["sessions"][0]["title"], "Welcome to " + app_config::load().appName);
  // With no language stored the answer is null and not a default language, unlike the view mode
  // below, which falls back to "normal". The last session is null in the same way.
  EXPECT_TRUE(snap["uiLanguage"].is_null());
  EXPECT_EQ(snap["runViewMode"], "normal");
  EXPECT_EQ(jsonx::dump(snap["uiPreferences"]),
            R"({"railCollapsed":true,"advancedNavExpanded":true,"runProgressCollapsed":true})");
  EXPECT_EQ(snap["voiceSettings"], voice::serialize_voice_settings(voice::VoiceSettings{}));
  EXPECT_TRUE(snap["lastSessionId"].is_null());
}

TEST_F(BootSnapshot, TheStoredLastSessionJoinsTheNewestWhenItIsOlder) {
  const auto ids = add_sessions(60);  // ids.front() is the oldest of the 60
  struct Case {
    std::string stored;
    size_t expected_count;
    std::string expected_last;  // id of the last listed session
  };
  // With the welcome session there are 61 rows and the list holds the newest 50, ids[59] down to
  // ids[10]. A stored id outside that range, such as ids[0], is appended as the 51st entry.
  // ids[59] is already listed and is not added twice, and a deleted or blank id adds nothing.
  const Case cases[] = {
      {ids.front(), 51, ids.front()},
      {"  " + ids[1] + "\t", 51, ids[1]},
      {ids.back(), 50, ids[10]},
      {"session_deleted", 50, ids[10]},
      {"   ", 50, ids[10]},
  };
  for (const Case& c : cases) {
    set("last_session_id", c.stored);
    const json snap = snapshot();
    const auto listed = session_ids(snap);
    ASSERT_EQ(listed.size(), c.expected_count) << c.stored;
    EXPECT_EQ(listed.front(), ids.back());
    EXPECT_EQ(listed.back(), c.expected_last) << c.stored;
    // Trimming serves the lookup alone: the second case finds ids[1], yet its blanks and tab come
    // back in lastSessionId.
    EXPECT_EQ(snap["lastSessionId"], c.stored) << "the stored text is answered as stored";
  }
}

TEST_F(BootSnapshot, OnlyTheThreeExactLanguageChoicesAreAnswered) {
  // Outer blanks are dropped, but the rest must match exactly, including case, so "EN" and the
  // short form "zh" give null like any unknown word. The nullptr entries become JSON null.
  const std::pair<const char*, json> cases[] = {
      {" zh-CN ", "zh-CN"}, {"en", "en"}, {"system", "system"},
      {"zh", nullptr},      {"EN", nullptr}, {"auto", nullptr},
  };
  for (const auto& [stored, expected] : cases) {
    set("ui.language", stored);
    EXPECT_EQ(snapshot()["uiLanguage"], expected) << stored;
  }
}

TEST_F(BootSnapshot, ReadsViewModeLayoutFlagsAndVoiceSettingsByTheirRules) {
  set("run_view_mode", " expert ");
  set("ui.rail.collapsed", "0");
  set("ui.nav.advancedExpanded", " false ");
  set("ui.runProgress.collapsed", "TRUE");
  set("voice_auto_send", " No ");
  set("voice_stt_provider", "cloud");
  // "0" and " false " both switch a flag off, so numbers, words and outer blanks are understood;
  // all three flags are true when nothing is stored. " No " likewise turns autoSend off. The
  // stored provider "cloud" is not passed on: the snapshot answers "sherpa".
  json snap = snapshot();
  EXPECT_EQ(snap["runViewMode"], "expert");
  EXPECT_EQ(jsonx::dump(snap["uiPreferences"]),
            R"({"railCollapsed":false,"advancedNavExpanded":false,"runProgressCollapsed":true})");
  EXPECT_EQ(snap["voiceSettings"]["autoSend"], false);
  EXPECT_EQ(snap["voiceSettings"]["sttProvider"], "sherpa");

  set("run_view_mode", "Expert");
  // The view mode is trimmed but compared with its case, so "Expert" is an unknown mode and falls
  // back to "normal".
  EXPECT_EQ(snapshot()["runViewMode"], "normal");
}

TEST_F(BootSnapshot, FailsWithTheAgentsQueryError) {
  // SQLite keeps a blob as a blob even in a text column, so reading the name as text fails. The
  // index in the expected message counts from zero: name is the second column of the agents query.
  ASSERT_TRUE(db_.execute("UPDATE agents SET name = x'00'").ok());
  auto built = boot::build_boot_snapshot(db_);
  ASSERT_FALSE(built.ok());
  // One unreadable agent fails the whole snapshot; no partial one with the other sections is
  // answered.
  EXPECT_EQ(built.error(), "Invalid column type Blob at index: 1, name: name");
}

TEST(AppStatus, NamesTheProgramAndItsDatabaseFile) {
  const AppConfig config = app_config::load();
  const std::string db_path = "/data/dir/" + config.databaseFileName;
  // The status is built from the path text alone. No such folder has to exist, and no database is
  // opened for it.
  const json status = boot::build_app_status(db_path);
  EXPECT_EQ(status["name"], config.appName);
  EXPECT_EQ(status["version"], config.version);
  EXPECT_EQ(status["storage"], "SQLite: " + db_path);
  EXPECT_FALSE(status["runtime"].get<std::string>().empty());
  std::vector<std::string> keys;
  for (const auto& item : status.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "storage", "runtime"}));
  for (const auto& item : status.items()) EXPECT_TRUE(item.value().is_string()) << item.key();
}

// Which sandbox runs get here, and in the fallback what keeps namespaces
// from them, with the reason the kernel gave in a word the page can say.
TEST(RunSandbox, SaysTheModeWhatRefusesNamespacesAndWhy) {
  const json found = boot::build_run_sandbox();
  const std::string mode = found["mode"];
  // What the host permits is unknown to the test, so any of the three modes will do for the
  // unforced reading.
  EXPECT_TRUE(mode == "namespaces" || mode == "fallback" || mode == "unavailable") << mode;
  confinement::set_namespaces_for_testing(false);
  const json fallback = boot::build_run_sandbox();
  // The override is process-wide, so it is lifted as soon as the forced reading is taken. That
  // also makes the available() check below ask about the real host.
  confinement::set_namespaces_for_testing(std::nullopt);
  // Where confinement is not available at all, switching namespaces off need not lead to the
  // fallback, so its fields are checked just on hosts that have it.
  if (confinement::available()) {
    EXPECT_EQ(fallback["mode"], "fallback");
    EXPECT_EQ(fallback["restriction"], "none") << "nothing refuses namespaces here but the test's switch";
    EXPECT_NE(fallback["missing"].get<std::string>().find("switched off"), std::string::npos);
    EXPECT_EQ(fallback["reason"], "");
  }
  struct Case {
    std::string line;
    std::string reason;
  };
  // The start of the message that names the failed step. An error number gives a reason only when
  // it follows this text.
  const std::string unshare = "no namespaces of their own: making user, PID, IPC, UTS and network namespaces failed ";
  // The number in the brackets decides: 28 is a limit, 1 and 13 are both a refusal, 87 is nesting
  // and 12 is memory, while 22 has no word and gives an empty reason. The Landlock row also holds
  // a 28, but in another clause, so it gives nothing. In the row after it the phrase comes second,
  // so the search covers the whole line.
  const Case cases[] = {
      {unshare + "(No space left on device (os error 28))", "namespace-limit"},
      {unshare + "(Operation not permitted (os error 1))", "refused"},
      {unshare + "(Permission denied (os error 13))", "refused"},
      {unshare + "(Too many users (os error 87))", "nesting"},
      {unshare + "(Cannot allocate memory (os error 12))", "no-memory"},
      {unshare + "(Invalid argument (os error 22))", ""},
      // Another layer's error is not the namespaces'.
      {"Landlock ABI 3 has no TCP rules (os error 28); no namespaces of their own: switched off", ""},
      {"no system-call filter for this processor; " + unshare + "(No space left on device (os error 28))",
       "namespace-limit"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(boot::namespace_failure_reason(c.line), c.reason) << c.line;
}

class AppStatusCommand : public support::CommandStateTest {
 protected:
  // Just the one handler is registered, since the tests of this fixture invoke nothing else.
  void register_commands(app::CommandTable& table) override { table.set_handler("app_status", boot::handle_app_status); }
};

TEST_F(AppStatusCommand, AnswersWhileTheDatabaseIsHeldOrPoisoned) {
  const json expected = boot::build_app_status(state_->db_path);
  {
    // Another task holds the shared connection until the answer came.
    std::promise<void> answered;
    // Two signals order the threads: "holding" says that the lock is taken, "answered" lets the
    // holder give it up.
    std::promise<void> holding;
    auto holder = std::async(std::launch::async, [&] {
      // The guard lives until the lambda returns, so the lock stays held through the wait below.
      auto held = state_->db.lock();
      holding.set_value();
      answered.get_future().wait();
    });
    // Without this wait the command could run before the other thread has the lock, and the case
    // would pass without testing anything.
    holding.get_future().wait();
    auto status = invoke("app_status");
    // The signal must come before holder.get(), which would otherwise wait for a thread that is
    // itself waiting for the signal.
    answered.set_value();
    holder.get();
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(status.value(), expected);
  }
  // Poisoning comes after the holder has finished. The command must still answer in full, so it
  // can depend neither on getting the lock nor on the state of the connection behind it.
  state_->db.poison();
  auto status = invoke("app_status");
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(jsonx::dump(status.value()), jsonx::dump(expected));
}

}  // namespace
