// How a SaleSmartly callback is read and where its message, id and sender
// name are found.
#include <gtest/gtest.h>

#include "channels/salesmartly_message.h"

namespace sm = channels::salesmartly;

namespace {

json base_body() {
  return {{"project_id", "p"}, {"chat_user_id", "v1"}, {"message_type", "1"}, {"robot_id", 1},
          {"robot_name", "Bot"}, {"channel", 2},        {"channel_id", 3},     {"module", "chat"}};
}

sm::SalesmartlyMessage read(json extra) {
  json body = base_body();
  body.update(extra);
  return sm::read_message(body.dump()).take_value();
}

}  // namespace

TEST(SalesmartlyRead, RefusesWhatIsNotTheDeclaredShape) {
  json missing = base_body();
  missing.erase("robot_name");
  json wrong_type = base_body();
  wrong_type["chat_user_id"] = 5;
  for (const std::string& body : {missing.dump(), wrong_type.dump(), std::string("[1]"),
                                  json({{"data", base_body()}}).dump(), base_body().dump() + " x",
                                  std::string(R"({"module":"a","module":"b"})")})
    EXPECT_FALSE(sm::read_message(body).ok()) << body;
  // A repeated extra key keeps its last value.
  std::string text = base_body().dump();
  text.insert(1, R"("k":1,"k":2,)");
  EXPECT_EQ(sm::read_message(text)->extra.at("k"), 2);
}

TEST(SalesmartlyRead, ValueTexts) {
  EXPECT_EQ(sm::value_text(nullptr), "");
  EXPECT_EQ(sm::value_text(true), "true");
  EXPECT_EQ(sm::value_text(-12), "-12");
  EXPECT_EQ(sm::value_text(1.5), "1.5");
  EXPECT_EQ(sm::value_text(" 77 "), "77");
  EXPECT_EQ(sm::value_text(json::parse(R"({"a":[1]})")), R"({"a":[1]})");
}

TEST(SalesmartlyRead, PicksTheMessageElementAndItsContent) {
  json three = json::array({{{"content", "first"}, {"id", "a"}}, {{"x", 1}}, {{"y", 2}, {"id", "c"}}});
  auto m = read({{"messages", three}});
  auto element = sm::pick_message(m);
  EXPECT_EQ(sm::message_content(*element), "first");

  json none = json::array({{{"id", "a"}}, {{"id", "c"}}});
  m = read({{"messages", none}, {"message", " top "}});
  element = sm::pick_message(m);
  EXPECT_EQ((*element)["id"], "c");
  EXPECT_EQ(sm::message_id(m, element), "c");
  EXPECT_EQ(sm::message_content(*element), "");

  m = read({{"messages", json::array()}, {"records", json::array({{{"text", "from records"}}})}});
  EXPECT_EQ(sm::message_content(*sm::pick_message(m)), "from records");
  EXPECT_FALSE(sm::pick_message(read(json::object())));
}

TEST(SalesmartlyRead, MessageTextByType) {
  EXPECT_EQ(sm::message_text("hi", "1", false), "hi");
  EXPECT_EQ(sm::message_text("hi", "2", false), "SaleSmartly received a message of type 2: hi");
  EXPECT_EQ(sm::message_text("", "1", false),
            "SaleSmartly received a message of type 1, but the message content is empty.");
  EXPECT_EQ(sm::value_text(read({{"message_type", " 1 "}}).message_type), "1");
  EXPECT_EQ(sm::value_text(read({{"message_type", 1}}).message_type), "1");
}

TEST(SalesmartlyRead, IdAndSenderName) {
  EXPECT_EQ(sm::message_id(read({{"id", 12345}}), std::nullopt), "12345");
  EXPECT_EQ(sm::message_id(read({{"message_id", ""}, {"uuid", "u"}}), std::nullopt), "u");
  EXPECT_EQ(sm::sender_name(read({{"user", {{"nickname", "Ann"}}}})), "Ann");
  EXPECT_EQ(sm::sender_name(read({{"name", "Top"}, {"user", {{"nickname", "Ann"}}}})), "Top");
  EXPECT_FALSE(sm::sender_name(read({{"messages", json::array({{{"nickname", "inside"}}})}})));
}

TEST(SalesmartlyRead, WebhookSecretFirstPresentKeyDecides) {
  EXPECT_EQ(sm::webhook_secret({{"webhookSecret", " s "}}), "s");
  EXPECT_FALSE(sm::webhook_secret({{"webhookSecret", " "}, {"webhookToken", "t"}}));
  EXPECT_FALSE(sm::webhook_secret({{"webhookSecret", 5}, {"webhookToken", "t"}}));
  EXPECT_EQ(sm::webhook_secret({{"verifyToken", "v"}}), "v");
  EXPECT_FALSE(sm::webhook_secret(json::array()));
}
