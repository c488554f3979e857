// The replies being written and what the page was told of each.
#include "chat/live_replies.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "app/generation_registry.h"
#include "platform/clock.h"
#include "platform/shell.h"

namespace chat {

namespace {

struct KeptDelta {
  ChatDelta delta;
  int64_t at = 0;
};

struct LiveReply {
  std::string session_id;
  std::string kind;
  uint64_t started = 0;  // orders the replies oldest first
  uint64_t seq = 0;      // of the newest event
  uint64_t chars = 0;    // bytes of reply text kept
  std::vector<KeptDelta> deltas;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, LiveReply> replies;  // by request id
  uint64_t started = 0;
};

Registry& registry() {
  // Never destroyed: a reply may still send an event while the process exits.
  static auto* replies = new Registry();
  return *replies;
}

/// A piece of text alone: the page folds two of them that follow one another
/// as one.
bool is_text_piece(const ChatDelta& delta) {
  return !delta.delta.empty() && !delta.done && !delta.error && !delta.status && !delta.phase && !delta.skill_name &&
         !delta.detail;
}

void keep(LiveReply& reply, const ChatDelta& delta) {
  if (!reply.deltas.empty()) {
    ChatDelta& last = reply.deltas.back().delta;
    if (is_text_piece(delta) && is_text_piece(last) && last.speakable == delta.speakable) {
      last.delta += delta.delta;
      return;
    }
  }
  reply.deltas.push_back({delta, util::now_ms()});
}

}  // namespace

json record_delta(const ChatDelta& delta) {
  json payload = chat_delta_to_json(delta);
  Registry& all = registry();
  std::lock_guard lock(all.mutex);
  auto found = all.replies.find(delta.request_id);
  // A request no scope holds is sent as it is; nothing keeps it.
  if (found == all.replies.end()) return payload;
  LiveReply& reply = found->second;
  keep(reply, delta);
  reply.chars += delta.delta.size();
  payload["seq"] = ++reply.seq;
  payload["kind"] = reply.kind;
  return payload;
}

namespace {

/// What the page needs to take a reply over, without its text.
json head_of(const std::string& request_id, const LiveReply& reply) {
  json entry = json::object();
  entry["requestId"] = request_id;
  entry["sessionId"] = reply.session_id;
  entry["kind"] = reply.kind;
  const auto cancelled = stream::check_cancelled(request_id);
  entry["stopping"] = cancelled.ok() && cancelled.value();
  entry["seq"] = reply.seq;
  entry["chars"] = reply.chars;
  return entry;
}

}  // namespace

json live_replies_snapshot() {
  Registry& all = registry();
  // Only the heads are copied under the lock: the kept text can be
  // megabytes per reply, and every delta of every reply waits for it.
  struct Head {
    std::string request_id;
    LiveReply reply;
  };
  std::vector<Head> heads;
  {
    std::lock_guard lock(all.mutex);
    heads.reserve(all.replies.size());
    for (const auto& [request_id, reply] : all.replies) {
      LiveReply head;
      head.session_id = reply.session_id;
      head.kind = reply.kind;
      head.started = reply.started;
      head.seq = reply.seq;
      head.chars = reply.chars;
      heads.push_back({request_id, std::move(head)});
    }
  }
  std::sort(heads.begin(), heads.end(), [](const Head& a, const Head& b) { return a.reply.started < b.reply.started; });
  json out = json::array();
  for (const auto& head : heads) out.push_back(head_of(head.request_id, head.reply));
  return out;
}

json live_reply_events(const std::string& request_id) {
  Registry& all = registry();
  LiveReply reply;
  {
    std::lock_guard lock(all.mutex);
    auto found = all.replies.find(request_id);
    if (found == all.replies.end()) return json::array();
    reply = found->second;
  }
  json entry = head_of(request_id, reply);
  json deltas = json::array();
  for (const auto& kept : reply.deltas) {
    json delta = chat_delta_to_json(kept.delta);
    delta["at"] = kept.at;
    deltas.push_back(std::move(delta));
  }
  entry["deltas"] = std::move(deltas);
  json out = json::array();
  out.push_back(std::move(entry));
  return out;
}

LiveReplyScope::LiveReplyScope(Shell& shell, std::string request_id, std::string session_id, std::string kind)
    : shell_(shell), request_id_(std::move(request_id)), session_id_(std::move(session_id)) {
  Registry& all = registry();
  std::lock_guard lock(all.mutex);
  auto [it, added] = all.replies.try_emplace(request_id_);
  if (!added) return;
  owner_ = true;
  it->second.session_id = session_id_;
  it->second.kind = std::move(kind);
  it->second.started = ++all.started;
}

LiveReplyScope::~LiveReplyScope() {
  if (!owner_) return;
  {
    Registry& all = registry();
    std::lock_guard lock(all.mutex);
    all.replies.erase(request_id_);
  }
  json payload = json::object();
  payload["requestId"] = request_id_;
  payload["sessionId"] = session_id_;
  shell_.emit(kRunEndedEvent, payload);
}

void reset_live_replies_for_testing() {
  Registry& all = registry();
  std::lock_guard lock(all.mutex);
  all.replies.clear();
}

}  // namespace chat
