// Messages from an adapter's entry through the real channel pipeline (an
// agent answering from the fake provider) to the replies the adapter sends
// to the platform's stand-in, which is the same fake server: platform rows
// written straight into the table, callbacks built as the platforms build
// them, and waits on what reaches the stand-in.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "channels/channels_fixture.h"
#include "channels/platform_endpoints.h"
#include "channels/reply_outbox.h"
#include "channels/turn_queue.h"
#include "platform/env.h"

namespace adapters_test {

using fakes::ScriptedResponse;
using namespace std::chrono_literals;

inline constexpr const char* kFeishuToken = "/open-apis/auth/v3/tenant_access_token/internal";

/// The path our reply to the Feishu message `message_id` is posted to.
inline std::string feishu_reply_path(const std::string& message_id) {
  return "/open-apis/im/v1/messages/" + message_id + "/reply";
}

/// A Feishu text-message callback of Ann in chat `chat_id`.
inline std::string feishu_callback(const std::string& message_id, const std::string& chat_id,
                                   const std::string& text = "hello") {
  const json body = {{"header", {{"event_type", "im.message.receive_v1"}, {"token", "vt"}}},
                     {"event",
                      {{"sender", {{"sender_id", {{"open_id", "ou_1"}}}, {"name", "Ann"}}},
                       {"message",
                        {{"message_id", message_id}, {"chat_id", chat_id}, {"message_type", "text"},
                         {"content", json{{"text", text}}.dump()}}}}}};
  return body.dump();
}

/// The text a Feishu reply request carries.
inline std::string feishu_reply_text(const fakes::RecordedRequest& request) {
  auto content = request.json_body()["content"];
  return content.is_string() ? json::parse(content.get<std::string>())["text"].get<std::string>() : std::string();
}

class ReplyPath : public channels_test::ChannelsDb {
 protected:
  void SetUp() override {
    ChannelsDb::SetUp();
    if (HasFatalFailure()) return;
    env::set_for_testing(channels::endpoints::kFeishuApiBaseEnv, fake.origin() + "/open-apis");
    env::set_for_testing(channels::endpoints::kWecomApiBaseEnv, fake.origin() + "/cgi-bin");
    env::set_for_testing(channels::endpoints::kSalesmartlyApiBaseEnv, fake.origin());
    reply_with("agent says hi");
  }
  void TearDown() override {
    // A reply still waiting for a retry must not reach the next test.
    fake.release_stalls();
    EXPECT_TRUE(channels::runtime::wait_for_channel_work(60s));
    channels::runtime::set_reply_retries_for_testing(std::nullopt, std::nullopt);
    fake.release_stalls();
    env::clear_testing_overrides();
    ChannelsDb::TearDown();
  }

  // Written straight into the table: saving through the command would start
  // the platform's worker.
  void put_channel(const std::string& id, const std::string& type, const json& credentials, bool enabled = true) {
    db.exec("INSERT INTO channels (id, channel_type, name, enabled, status, config_json, created_at, updated_at) "
            "VALUES (?1, ?2, ?2, ?4, 'idle', ?3, 1, 1)",
            id, type, jsonx::dump(json{{"credentials", credentials}}), enabled ? 1 : 0);
  }

  /// A Feishu channel without rate limits whose tokens the stand-in grants.
  void put_feishu() {
    const json credentials = {{"appId", "a"}, {"appSecret", "s"}, {"verificationToken", "vt"}};
    db.exec("INSERT INTO channels (id, channel_type, name, enabled, status, config_json, created_at, updated_at) "
            "VALUES ('ch_f', 'feishu', 'feishu', 1, 'idle', ?1, 1, 1)",
            jsonx::dump(json{{"credentials", credentials},
                             {"rules", {{"rateLimitPerMinute", 0}, {"cooldownSeconds", 0}}}}));
    fake.on("POST", kFeishuToken, ScriptedResponse::json_answer(200, {{"code", 0}, {"tenant_access_token", "t"}}));
  }

  std::vector<fakes::RecordedRequest> wait_for(const std::string& method, const std::string& path, size_t count = 1) {
    for (int i = 0; i < 600; ++i) {
      auto found = fake.requests_to(method, path);
      if (found.size() >= count) return found;
      std::this_thread::sleep_for(50ms);
    }
    return fake.requests_to(method, path);
  }

  /// Waits (bounded) until `sql` counts `expected`; answers the last count.
  template <class... Params>
  int64_t wait_count(int64_t expected, const std::string& sql, const Params&... params) {
    int64_t n = -1;
    for (int i = 0; i < 600 && (n = db.count(sql, params...)) != expected; ++i) std::this_thread::sleep_for(50ms);
    return n;
  }

  std::string outbound_status() {
    auto guard = db.state().db.lock();
    return (*guard)
        ->query_row("SELECT status || ':' || error FROM channel_messages WHERE direction = 'outbound'",
                    [](const sqlite::Statement& r) { return r.column_text(0); })
        .value_or("none");
  }
};

}  // namespace adapters_test
