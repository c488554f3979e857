// The webhook server under load: conversations of three channels (Feishu,
// SaleSmartly and personal WeChat, whose callbacks run the whole reply)
// sending at once through the real server, adapters and pipeline, with an
// agent answering from a local stand-in, while idle connections stay open.
// Reports requests per second and the worst latency of one callback, and
// counts messages lost or stored out of order (both must be 0).
//
// Usage: bench_webhook_load [conversations per channel] [messages per
// conversation] [idle connections]   (defaults 16 20 64)
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/app_handle.h"
#include "channels/channel_server.h"
#include "channels/platform_endpoints.h"
#include "fakes/fake_provider.h"
#include "fakes/fake_shell.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "platform/ids.h"
#include "sessions/session_db.h"
#include "support/webhook_load.h"

namespace {

using fakes::ScriptedResponse;

constexpr const char* kPlainCaps =
    R"({"deepThinking":false,"knowledge":false,"memory":false,"safeSkills":false,"dangerousSkills":false,)"
    R"("network":false,"workspaceWrite":false,"shell":false,"contextCompression":false,"browser":false})";

size_t argument(int argc, char** argv, int index, size_t fallback) {
  if (argc <= index) return fallback;
  long value = std::strtol(argv[index], nullptr, 10);
  return value > 0 ? static_cast<size_t>(value) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  webhook_load::Plan plan{argument(argc, argv, 1, 16), argument(argc, argv, 2, 20), argument(argc, argv, 3, 64)};

  testdb::SessionDb db;
  db.state().http_client = http::Client::create().take_value();
  fakes::FakeProvider model;
  fakes::FakeProvider platform;
  model.on("POST", "/v1/chat/completions",
           ScriptedResponse::sse({R"({"choices":[{"index":0,"delta":{"content":"noted"}}]})", "[DONE]"}));
  db.exec("UPDATE model_providers SET base_url = ?1, api_key = 'sk-bench', model = 'fake-model'", model.base_url() + "/");
  const std::string agent = db.add_agent("Helper", kPlainCaps);
  db.exec("UPDATE agents SET updated_at = 9999999999999 WHERE id = ?1", agent);

  env::set_for_testing(channels::endpoints::kFeishuApiBaseEnv, platform.origin() + "/open-apis");
  env::set_for_testing(channels::endpoints::kSalesmartlyApiBaseEnv, platform.origin());
  platform.on("POST", "/open-apis/auth/v3/tenant_access_token/internal",
              ScriptedResponse::json_answer(200, {{"code", 0}, {"tenant_access_token", "t"}}));
  platform.set_responder([](const fakes::RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.path.rfind("/open-apis/im/v1/messages/", 0) == 0) return ScriptedResponse::json_answer(200, {{"code", 0}});
    return std::nullopt;
  });
  platform.on("POST", "/custom-robot/webhook", ScriptedResponse::json_answer(200, {{"res", "ok"}}));

  const json rules = {{"rateLimitPerMinute", 0}, {"cooldownSeconds", 0}};
  auto put = [&](const std::string& type, const json& credentials) {
    const std::string id = "ch_" + type;
    db.exec("INSERT INTO channels (id, channel_type, name, enabled, status, config_json, created_at, updated_at) "
            "VALUES (?1, ?2, ?2, 1, 'idle', ?3, 1, 1)",
            id, type, jsonx::dump(json{{"credentials", credentials}, {"rules", rules}}));
    return id;
  };
  webhook_load::Channels channels;
  channels.feishu_token = "vt";
  channels.salesmartly_secret = "sec";
  channels.feishu_id = put("feishu", {{"appId", "a"}, {"appSecret", "s"}, {"verificationToken", "vt"}});
  channels.salesmartly_id = put("salesmartly", {{"webhookSecret", "sec"}, {"accessToken", "tok"}});
  channels.wechat_id = put("wechat_personal", json::object());

  auto shell = std::make_shared<FakeShell>();
  app::AppHandle app{shell};
  app.manage(db.state_ptr());
  channel_server::Options options;
  options.port = 0;
  auto bound = channel_server::Server::bind(app, options);
  if (!bound.ok()) {
    std::fprintf(stderr, "bind failed: %s\n", bound.error().c_str());
    return 1;
  }
  auto server = bound.take_value();
  std::thread serving([&] { server->serve(); });

  auto outcome = webhook_load::run(server->port(), channels, plan);
  const size_t total = 3 * plan.conversations_per_channel * plan.messages_per_conversation;
  const bool settled = webhook_load::wait_until_answered(db.state(), total, std::chrono::seconds(600));

  size_t lost = total - std::min(total, outcome.answered);
  size_t out_of_order = 0;
  const std::vector<std::pair<std::string, std::string>> under_load = {
      {channels.feishu_id, "feishu"}, {channels.salesmartly_id, "salesmartly"}, {channels.wechat_id, "wechat"}};
  for (const auto& [channel_id, channel] : under_load) {
    for (size_t c = 0; c < plan.conversations_per_channel; ++c) {
      auto stored = webhook_load::stored_conversation(db.state(), channel_id, channel, c);
      if (stored.inbound.size() < plan.messages_per_conversation) lost += plan.messages_per_conversation - stored.inbound.size();
      for (size_t m = 0; m < stored.inbound.size(); ++m) {
        if (stored.inbound[m] != webhook_load::message_id(channel, c, m)) ++out_of_order;
      }
    }
  }
  std::printf("webhook load: %zu channels x %zu conversations x %zu messages, %zu idle connections held open\n", size_t{3},
              plan.conversations_per_channel, plan.messages_per_conversation, plan.idle_connections);
  std::printf("callbacks answered: %zu of %zu in %.2f s\n", outcome.answered, outcome.sent, outcome.seconds);
  std::printf("requests per second: %.1f\n", outcome.seconds > 0 ? outcome.answered / outcome.seconds : 0.0);
  std::printf("worst callback latency: %.1f ms\n", outcome.worst.count() / 1000.0);
  std::printf("replies recorded: %s; messages lost: %zu; stored out of order: %zu\n", settled ? "all" : "not all", lost,
              out_of_order);

  server->stop();
  serving.join();
  env::clear_testing_overrides();
  return lost == 0 && out_of_order == 0 && settled ? 0 : 1;
}
