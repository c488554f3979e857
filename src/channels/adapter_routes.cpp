// The adapter rows of the webhook router. Adapters fill in `entry`.
#include "channels/adapter_routes.h"

#include "channels/feishu_api.h"
#include "channels/feishu_callback.h"
#include "channels/salesmartly_webhook.h"
#include "channels/wechat_personal_webhooks.h"
#include "channels/wechat_work_api.h"
#include "channels/wechat_work_callback.h"
#include "platform/http_client.h"

namespace channel_server {

const std::vector<AdapterRoute>& adapter_routes() {
  static const std::vector<AdapterRoute> routes = {
      {"/channels/feishu", AnswerKind::Json, false,
       [](const app::AppHandle& app, const AdapterRequest& request) {
         return channels::feishu::handle_event_callback(app, request.body);
       }},
      {"/channels/wechat-work", AnswerKind::Text, false,
       [](const app::AppHandle& app, const AdapterRequest& request) {
         return channels::wechat_work::handle_callback(app, request.query, request.body);
       }},
      {"/channels/salesmartly", AnswerKind::Json, false,
       [](const app::AppHandle& app, const AdapterRequest& request) {
         return channels::salesmartly::handle_webhook(app, request.secret, request.body);
       }},
      // The worker's request waits for the reply: answered later, so the
      // router goes on with other callbacks meanwhile.
      {"/channels/wechat-personal", AnswerKind::Json, true, {},
       [](const app::AppHandle& app, AdapterRequest request, Respond respond) {
         channels::wechat_personal::start_worker_message(app, std::move(request.body), std::move(respond));
       }},
      {"/channels/wechat-personal/delivery", AnswerKind::Json, true,
       [](const app::AppHandle& app, const AdapterRequest& request) -> EntryAnswer {
         return channels::wechat_personal::handle_delivery_update(app, request.body);
       }},
  };
  return routes;
}

const WecomUrlCheck& wecom_url_check() {
  static const WecomUrlCheck check = [](const json& credentials, std::string_view query, bool is_zh) {
    return channels::wechat_work::verify_url(credentials, query, is_zh);
  };
  return check;
}

const TokenFetchers& token_fetchers() {
  static const TokenFetchers fetchers{
      [](http::Client& client, const json& credentials, bool is_zh) {
        return channels::feishu::fetch_tenant_access_token(client, credentials, is_zh);
      },
      [](http::Client& client, const json& credentials, bool is_zh) {
        return channels::wechat_work::fetch_access_token(client, credentials, is_zh);
      }};
  return fetchers;
}

}  // namespace channel_server
