// The adapter rows of the webhook router. Adapters fill in `entry`.
#include "channels/adapter_routes.h"

namespace channel_server {

const std::vector<AdapterRoute>& adapter_routes() {
  static const std::vector<AdapterRoute> routes = {
      {"/channels/feishu", AnswerKind::Json, false, {}},
      {"/channels/wechat-work", AnswerKind::Text, false, {}},
      {"/channels/salesmartly", AnswerKind::Json, false, {}},
      {"/channels/wechat-personal", AnswerKind::Json, true, {}},
      {"/channels/wechat-personal/delivery", AnswerKind::Json, true, {}},
  };
  return routes;
}

const WecomUrlCheck& wecom_url_check() {
  static const WecomUrlCheck check;
  return check;
}

const TokenFetchers& token_fetchers() {
  static const TokenFetchers fetchers;
  return fetchers;
}

}  // namespace channel_server
