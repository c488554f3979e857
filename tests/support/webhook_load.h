// A load on the real webhook server: conversations of several channels
// (Feishu, SaleSmartly, personal WeChat) send their callbacks at once, each
// conversation one message after another as a platform does, while idle
// connections stay open the whole time. Used by the load test (order and
// completeness) and by the webhook benchmark (requests per second and the
// worst latency). Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "channels/platform_endpoints.h"
#include "channels/worker_token.h"
#include "fakes/fake_provider.h"
#include "platform/env.h"
#include "platform/json.h"
#include "platform/sqlite.h"

namespace webhook_load {

struct Plan {
  size_t conversations_per_channel = 4;
  size_t messages_per_conversation = 6;
  size_t idle_connections = 32;
};

/// The channels under load, as stored.
struct Channels {
  std::string feishu_id;
  std::string feishu_token;  // verification token
  std::string salesmartly_id;
  std::string salesmartly_secret;
  std::string wechat_id;
};

struct Outcome {
  size_t sent = 0;
  size_t answered = 0;  // 200 answers
  double seconds = 0;
  std::chrono::microseconds worst{0};
  std::vector<std::string> failures;  // requests that got no 200, with their answer
};

inline int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// One request; answers the status line's code (0 when none came) and the body.
inline std::pair<int, std::string> post(uint16_t port, const std::string& target, const std::string& body,
                                        const std::string& headers = "") {
  int fd = connect_loopback(port);
  if (fd < 0) return {0, "connect failed"};
  const std::string raw = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                          headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  size_t sent = 0;
  while (sent < raw.size()) {
    ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string all;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  auto split = all.find("\r\n\r\n");
  if (all.size() < 12 || split == std::string::npos) return {0, all};
  return {std::stoi(all.substr(9, 3)), all.substr(split + 4)};
}

/// The external message id of message `seq` of a conversation; the order
/// check reads it back.
inline std::string message_id(const std::string& channel, size_t conversation, size_t seq) {
  return channel + "-c" + std::to_string(conversation) + "-m" + std::to_string(seq);
}
inline std::string conversation_id(const std::string& channel, size_t conversation) {
  return channel + "-conv" + std::to_string(conversation);
}

/// Points the Feishu and SaleSmartly adapters at `platform`, which then
/// grants every token and takes every reply.
inline void answer_as_platforms(fakes::FakeProvider& platform) {
  using fakes::ScriptedResponse;
  env::set_for_testing(channels::endpoints::kFeishuApiBaseEnv, platform.origin() + "/open-apis");
  env::set_for_testing(channels::endpoints::kSalesmartlyApiBaseEnv, platform.origin());
  platform.on("POST", "/open-apis/auth/v3/tenant_access_token/internal",
              ScriptedResponse::json_answer(200, {{"code", 0}, {"tenant_access_token", "t"}}));
  platform.set_responder([](const fakes::RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.path.rfind("/open-apis/im/v1/messages/", 0) == 0) return ScriptedResponse::json_answer(200, {{"code", 0}});
    return std::nullopt;
  });
  platform.on("POST", "/custom-robot/webhook", ScriptedResponse::json_answer(200, {{"res", "ok"}}));
}

/// A Feishu text-message callback carrying the verification `token`.
inline std::string feishu_callback(const std::string& token, const std::string& conversation, const std::string& id,
                                   const std::string& text) {
  return json{{"header", {{"event_type", "im.message.receive_v1"}, {"token", token}}},
              {"event",
               {{"sender", {{"sender_id", {{"open_id", "ou_" + conversation}}}, {"name", "Visitor " + conversation}}},
                {"message",
                 {{"message_id", id},
                  {"chat_id", conversation},
                  {"message_type", "text"},
                  {"content", json{{"text", text}}.dump()}}}}}}
      .dump();
}

/// Sends every message of the plan and answers what the server said.
inline Outcome run(uint16_t port, const Channels& channels, const Plan& plan) {
  std::vector<int> idle;
  for (size_t i = 0; i < plan.idle_connections; ++i) idle.push_back(connect_loopback(port));

  std::mutex mutex;
  Outcome outcome;
  auto record = [&](std::chrono::microseconds took, int status, const std::string& what, const std::string& answer) {
    std::lock_guard guard(mutex);
    ++outcome.sent;
    outcome.worst = std::max(outcome.worst, took);
    if (status == 200) {
      ++outcome.answered;
    } else {
      outcome.failures.push_back(what + " -> " + std::to_string(status) + " " + answer);
    }
  };
  const std::string worker_header =
      std::string(channel_server::kWorkerTokenHeader) + ": " + channel_server::worker_token() + "\r\n";

  auto conversation = [&](const std::string& channel, size_t index) {
    const std::string conv = conversation_id(channel, index);
    for (size_t seq = 0; seq < plan.messages_per_conversation; ++seq) {
      const std::string id = message_id(channel, index, seq);
      const std::string text = "message " + id;
      std::string target;
      std::string body;
      std::string headers;
      if (channel == "feishu") {
        target = "/channels/feishu";
        body = feishu_callback(channels.feishu_token, conv, id, text);
      } else if (channel == "salesmartly") {
        target = "/channels/salesmartly/" + channels.salesmartly_secret;
        body = json{{"project_id", 1}, {"chat_user_id", conv}, {"message", text}, {"message_type", 1},
                    {"robot_id", 2},   {"robot_name", "Bot"}, {"channel", 3},   {"channel_id", 4},
                    {"module", "chat"}, {"msg_id", id}}
                   .dump();
      } else {
        target = "/channels/wechat-personal";
        headers = worker_header;
        body = json{{"externalMessageId", id}, {"externalConversationId", conv}, {"senderId", conv},
                    {"senderName", "Visitor"}, {"conversationType", "private"}, {"content", text}}
                   .dump();
      }
      const auto started = std::chrono::steady_clock::now();
      auto [status, answer] = post(port, target, body, headers);
      record(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started),
             status, id, answer);
    }
  };

  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (const std::string channel : {"feishu", "salesmartly", "wechat"}) {
    for (size_t i = 0; i < plan.conversations_per_channel; ++i) clients.emplace_back(conversation, channel, i);
  }
  for (auto& client : clients) client.join();
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (int fd : idle) {
    if (fd >= 0) ::close(fd);
  }
  return outcome;
}

/// Waits until every sent message has its answer recorded (the Feishu and
/// SaleSmartly replies are made after the callback was answered); false
/// after `limit`.
inline bool wait_until_answered(AppState& state, size_t expected, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      auto db = state.db.lock();
      auto n = (*db)->query_int("SELECT COUNT(*) FROM channel_messages WHERE direction = 'outbound'");
      if (n.ok() && static_cast<size_t>(*n) >= expected) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

/// Per conversation, the external ids of its stored inbound messages in the
/// order they were stored; and the texts of its session's user messages in
/// history order. A conversation whose messages were all kept in order reads
/// m0, m1, ... in both.
struct Stored {
  std::vector<std::string> inbound;
  std::vector<std::string> session_texts;
};

inline Stored stored_conversation(AppState& state, const std::string& channel_id, const std::string& channel,
                                  size_t conversation) {
  Stored stored;
  auto db = state.db.lock();
  const std::string prefix = channel + "-c" + std::to_string(conversation) + "-m";
  auto inbound = (*db)->query_all(
      "SELECT external_message_id FROM channel_messages WHERE channel_id = ?1 AND direction = 'inbound' AND "
      "substr(external_message_id, 1, length(?2)) = ?2 ORDER BY rowid",
      [](const sqlite::Statement& r) { return r.column_text(0); }, channel_id, prefix);
  if (inbound.ok()) stored.inbound = *inbound;
  auto texts = (*db)->query_all(
      "SELECT m.content FROM messages m JOIN channel_bindings b ON b.session_id = m.session_id WHERE b.channel_id = "
      "?1 AND b.external_conversation_id = ?2 AND m.role = 'user' ORDER BY m.created_at, m.rowid",
      [](const sqlite::Statement& r) { return r.column_text(0); }, channel_id, conversation_id(channel, conversation));
  if (texts.ok()) stored.session_texts = *texts;
  return stored;
}

}  // namespace webhook_load
