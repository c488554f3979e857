// The provider commands on a real seeded database through the real
// dispatcher: the input rules, the keep-one-default rule, the display-name
// rule, deletion limits, and keys that reach the page only masked.
#include <gtest/gtest.h>

#include "model_state_fixture.h"
#include "models/provider_record.h"
#include "platform/secret_store.h"
#include "settings/api_keys.h"

namespace {

using models_test::StateTest;

json provider_input(const std::string& name, bool is_default, const std::string& api_key = "sk-test-0000000000000000",
                    double temperature = 0.7) {
  return {{"name", name},         {"baseUrl", " http://127.0.0.1:9/v1 "}, {"apiKey", api_key},
          {"model", " gpt-test "}, {"temperature", temperature},          {"isDefault", is_default}};
}

class ProviderCommands : public StateTest {
 protected:
  json create(const std::string& name, bool is_default, const std::string& key = "sk-test-0000000000000000") {
    auto created = invoke("create_model_provider", {{"input", provider_input(name, is_default, key)}});
    EXPECT_TRUE(created.ok()) << created.error();
    return created.value_or(json());
  }

  /// id -> is_default for every row.
  std::map<std::string, bool> default_marks() {
    return with_db([](sqlite::Connection& db) {
      std::map<std::string, bool> marks;
      auto rows = db.query_all("SELECT id, is_default FROM model_providers", [](const sqlite::Statement& r) {
        return std::pair(r.column_text(0), r.column_int(1) == 1);
      });
      for (auto& [id, mark] : rows.value()) marks[id] = mark;
      return marks;
    });
  }

  std::string stored_key(const std::string& id) {
    return with_db([&](sqlite::Connection& db) {
      return db.query_row("SELECT api_key FROM model_providers WHERE id = ?1",
                          [](const sqlite::Statement& r) { return r.column_text(0); }, id)
          .value();
    });
  }

  std::string opened_key(const std::string& id) {
    std::string stored = stored_key(id);
    return with_db([&](sqlite::Connection& db) { return settings::open_api_key(db, stored).value(); });
  }
};

TEST_F(ProviderCommands, CreateStoresCheckedInputAndAnswersTheRowWithAMaskedKey) {
  struct Case {
    double temperature;
    double stored;
  };
  for (const Case& c : {Case{2.5, 2.0}, Case{-0.5, 0.0}, Case{1.25, 1.25}}) {
    auto created = invoke("create_model_provider",
                          {{"input", provider_input("  Local  ", false, " sk-abcdef0123456789 ", c.temperature)}});
    ASSERT_TRUE(created.ok()) << created.error();
    const json& p = *created;
    EXPECT_EQ(p["name"], "Local");
    EXPECT_EQ(p["baseUrl"], "http://127.0.0.1:9/v1");
    EXPECT_EQ(p["model"], "gpt-test");
    EXPECT_EQ(p["temperature"], c.stored);
    EXPECT_EQ(p["apiKey"], "••••••••6789");
    EXPECT_EQ(p["createdAt"], p["updatedAt"]);
    EXPECT_EQ(p["capabilities"]["source"], "unknown");
    EXPECT_EQ(p["id"].get<std::string>().rfind("provider_", 0), 0u);
    EXPECT_EQ(opened_key(p["id"]), "sk-abcdef0123456789");
  }
  // Keys in declared order: the page and other readers rely on it.
  auto listed = invoke("list_model_providers");
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> keys;
  for (const auto& item : (*listed)[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "baseUrl", "apiKey", "model", "temperature", "isDefault",
                                            "capabilities", "createdAt", "updatedAt"}));
}

TEST_F(ProviderCommands, InputChecksComeInOrderAndSpeakTheInterfaceLanguage) {
  struct Case {
    const char* language;
    const char* name;
    const char* base_url;
    const char* error;
  };
  const Case cases[] = {
      {"en", "   ", "", "Provider name is required."},
      {"en", "A", " \t", "Base URL is required."},
      {"zh-CN", "\u3000", "x", "供应商名称不能为空"},
      {"zh-CN", "A", "", "Base URL 不能为空"},
  };
  for (const Case& c : cases) {
    set_ui_language(c.language);
    json input = provider_input(c.name, true);
    input["baseUrl"] = c.base_url;
    auto created = invoke("create_model_provider", {{"input", input}});
    ASSERT_FALSE(created.ok()) << c.name;
    EXPECT_EQ(created.error(), c.error);
  }
  EXPECT_EQ(default_marks().size(), 1u) << "nothing written";
}

TEST_F(ProviderCommands, MalformedInputIsRefusedBeforeAnythingIsWritten) {
  json missing = provider_input("A", true);
  missing.erase("isDefault");
  json wrong_type = provider_input("A", true);
  wrong_type["temperature"] = "0.5";
  for (const json& input : {missing, wrong_type}) {
    auto created = invoke("create_model_provider", {{"input", input}});
    ASSERT_FALSE(created.ok());
    EXPECT_NE(created.error().find("`input`"), std::string::npos) << created.error();
  }
  EXPECT_NE(invoke("create_model_provider", {{"input", missing}}).error().find("isDefault"), std::string::npos);
  EXPECT_EQ(default_marks().size(), 1u);
}

TEST_F(ProviderCommands, OneDefaultStaysMarkedThroughCreateUpdateAndDelete) {
  clear_providers();
  std::string a = create("A", true)["id"];
  std::string b = create("B", false)["id"];
  EXPECT_EQ(default_marks(), (std::map<std::string, bool>{{a, true}, {b, false}}));

  std::string c = create("C", true)["id"];
  EXPECT_EQ(default_marks(), (std::map<std::string, bool>{{a, false}, {b, false}, {c, true}}));

  // Unmarking the only default: the keep-a-default rule marks the most
  // recently updated row, which is this one.
  auto updated = invoke("update_model_provider", {{"id", c}, {"input", provider_input("C", false)}});
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_EQ((*updated)["isDefault"], true);

  // Deleting the default marks the most recently updated of the rest.
  with_db([&](sqlite::Connection& db) {
    ASSERT_TRUE(db.execute("UPDATE model_providers SET updated_at = 5 WHERE id = ?1", a).ok());
    ASSERT_TRUE(db.execute("UPDATE model_providers SET updated_at = 9 WHERE id = ?1", b).ok());
  });
  ASSERT_TRUE(invoke("delete_model_provider", {{"id", c}}).ok());
  EXPECT_EQ(default_marks(), (std::map<std::string, bool>{{a, false}, {b, true}}));

  // With no row marked, a create of an unmarked row marks the newest: itself.
  with_db([](sqlite::Connection& db) { ASSERT_TRUE(db.execute("UPDATE model_providers SET is_default = 0").ok()); });
  std::string d = create("D", false)["id"];
  EXPECT_TRUE(default_marks()[d]);
}

// The first hour: the active provider (the seeded one) has no key, so no
// reply can be answered. A provider added with a key takes its place, marked
// or not; once the active one has a key, an unmarked addition stays
// unmarked, and one added without a key never takes over.
TEST_F(ProviderCommands, AProviderAddedWithAKeyBecomesActiveWhileTheActiveOneHasNone) {
  clear_providers();
  std::string seeded = create("Seeded", true, "")["id"];
  std::string keyless = create("Keyless", false, "")["id"];
  EXPECT_EQ(default_marks(), (std::map<std::string, bool>{{seeded, true}, {keyless, false}}));

  auto mine = create("Mine", false);
  EXPECT_EQ(mine["isDefault"], true) << "the answer shows which provider now answers";
  std::string mine_id = mine["id"];
  EXPECT_EQ(default_marks(), (std::map<std::string, bool>{{seeded, false}, {keyless, false}, {mine_id, true}}));
  auto active = invoke("get_model_settings");
  ASSERT_TRUE(active.ok()) << active.error();
  EXPECT_EQ((*active)["providerId"], mine_id);

  std::string later = create("Later", false)["id"];
  EXPECT_FALSE(default_marks()[later]);
  EXPECT_TRUE(default_marks()[mine_id]);
}

TEST_F(ProviderCommands, UpdatingAnUnknownIdChangesNothing) {
  clear_providers();
  std::string a = create("A", true)["id"];
  std::string b = create("B", false)["id"];
  for (const char* language : {"en", "zh-CN"}) {
    set_ui_language(language);
    auto updated = invoke("update_model_provider", {{"id", "provider_missing"}, {"input", provider_input("X", true)}});
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error(), std::string(language) == "en" ? "Could not find the model provider to update."
                                                              : "找不到要更新的模型供应商");
  }
  EXPECT_EQ(default_marks(), (std::map<std::string, bool>{{a, true}, {b, false}}));
}

TEST_F(ProviderCommands, UpdateKeepsTheStoredNameAndCreationTime) {
  std::string seeded = with_db([](sqlite::Connection& db) {
    return db.query_row("SELECT id FROM model_providers", [](const sqlite::Statement& r) { return r.column_text(0); })
        .value();
  });
  with_db([&](sqlite::Connection& db) {
    ASSERT_TRUE(db.execute("UPDATE model_providers SET name = '默认供应商', created_at = 7 WHERE id = ?1", seeded).ok());
  });
  auto listed = invoke("list_model_providers");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ((*listed)[0]["name"], "Default Provider") << "the list applies the display-name rule";

  auto updated = invoke("update_model_provider", {{"id", seeded}, {"input", provider_input("默认供应商", true)}});
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_EQ((*updated)["name"], "默认供应商") << "the answer carries the name as stored";
  EXPECT_EQ((*updated)["createdAt"], 7);
}

// The probe's findings describe an endpoint, a key and a model: a save that
// changes one of them drops them, any other save (making the provider the
// default, renaming it, a new temperature) keeps them.
TEST_F(ProviderCommands, UpdateResetsCapabilitiesOnlyWhenTheEndpointChanges) {
  const std::string key = "sk-test-0000000000000000";
  const std::string probed =
      R"({"contextWindow":4096,"tools":"supported","vision":"unknown","audio":"supported","video":"unknown",)"
      R"("reasoning":"unknown","jsonMode":"unknown","streaming":"unknown","source":"detected","checkedAt":1})";
  clear_providers();
  create("Other", true);
  std::string id = create("Probed", false, key)["id"];
  struct Case {
    const char* what;
    json input;
    bool kept;
  };
  json renamed_default = provider_input("Renamed", true, key, 1.3);
  json masked_key = provider_input("Probed", true, secrets::mask(key));
  json new_url = provider_input("Probed", true, key);
  new_url["baseUrl"] = "http://127.0.0.1:10/v1";
  json new_key = provider_input("Probed", false, "sk-other-000000000000000");
  json new_model = provider_input("Probed", false, key);
  new_model["model"] = "gpt-other";
  const Case cases[] = {
      {"made default, renamed, new temperature", renamed_default, true},
      {"the masked key sent back", masked_key, true},
      {"another base URL", new_url, false},
      {"another key", new_key, false},
      {"another model", new_model, false},
  };
  for (const Case& c : cases) {
    with_db([&](sqlite::Connection& db) {
      ASSERT_TRUE(db.execute("UPDATE model_providers SET base_url = 'http://127.0.0.1:9/v1', api_key = ?2, "
                             "model = 'gpt-test', capabilities_json = ?3 WHERE id = ?1",
                             id, key, probed)
                      .ok());
    });
    auto updated = invoke("update_model_provider", {{"id", id}, {"input", c.input}});
    ASSERT_TRUE(updated.ok()) << c.what << ": " << updated.error();
    if (c.kept) {
      EXPECT_EQ((*updated)["capabilities"]["contextWindow"], 4096) << c.what;
      EXPECT_EQ((*updated)["capabilities"]["audio"], "supported") << c.what;
    } else {
      EXPECT_EQ((*updated)["capabilities"], settings::capabilities::to_json(ModelProviderCapabilities{})) << c.what;
    }
  }
}

TEST_F(ProviderCommands, ListPutsTheDefaultFirstThenNewestCreated) {
  clear_providers();
  std::string old_default = insert_provider("old default", true, 1, 1);
  std::string newest = insert_provider("newest", false, 30, 2);
  std::string middle = insert_provider("middle", false, 20, 99);  // updated_at plays no part
  auto listed = invoke("list_model_providers");
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> order;
  for (const auto& p : *listed) order.push_back(p["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{old_default, newest, middle}));

  clear_providers();
  EXPECT_EQ(invoke("list_model_providers").value(), json::array());
}

TEST_F(ProviderCommands, DeleteKeepsTheLastProviderAndNamesMissingIds) {
  clear_providers();
  std::string only = create("Only", true)["id"];
  auto refused = invoke("delete_model_provider", {{"id", "provider_unknown"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "At least one model provider must remain.");
  EXPECT_EQ(invoke("delete_model_provider", {{"id", only}}).error(), "At least one model provider must remain.");

  create("Second", false);
  auto missing = invoke("delete_model_provider", {{"id", "provider_unknown"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Could not find the model provider to delete.");
  auto deleted = invoke("delete_model_provider", {{"id", only}});
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_TRUE(deleted->is_null());
}

TEST_F(ProviderCommands, AMaskedKeySentBackKeepsTheStoredKey) {
  clear_providers();
  json created = create("A", true, "sk-original-key-123456");
  std::string id = created["id"];
  std::string masked = created["apiKey"];
  EXPECT_EQ(masked, "••••••••3456");

  ASSERT_TRUE(invoke("update_model_provider", {{"id", id}, {"input", provider_input("A", true, masked)}}).ok());
  EXPECT_EQ(opened_key(id), "sk-original-key-123456");

  ASSERT_TRUE(invoke("update_model_provider", {{"id", id}, {"input", provider_input("A", true, "sk-new")}}).ok());
  EXPECT_EQ(opened_key(id), "sk-new");
  ASSERT_TRUE(invoke("update_model_provider", {{"id", id}, {"input", provider_input("A", true, "")}}).ok());
  EXPECT_EQ(stored_key(id), "");
}

TEST_F(ProviderCommands, LegacyClearKeysStillOpenAndAreSealedWhenNextWritten) {
  clear_providers();
  std::string id = insert_provider("Legacy", true, 1, 1, "sk-clear-legacy-key-0001");
  auto listed = invoke("list_model_providers");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ((*listed)[0]["apiKey"], "••••••••0001");

  ASSERT_TRUE(invoke("update_model_provider", {{"id", id}, {"input", provider_input("Legacy", true, "••••••••0001")}}).ok());
  EXPECT_EQ(stored_key(id).rfind("enc:v1:", 0), 0u);
  EXPECT_EQ(opened_key(id), "sk-clear-legacy-key-0001");
}

}  // namespace
