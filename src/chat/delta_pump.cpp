// Piece events of one stream, one on its way to the page at a time.
#include "chat/delta_pump.h"

#include "chat/chat_delta.h"
#include "chat/live_replies.h"
#include "platform/shell.h"

namespace chat {

std::shared_ptr<DeltaPump> DeltaPump::start(Shell& shell, std::string request_id, std::string session_id) {
  return std::make_shared<DeltaPump>(shell, std::move(request_id), std::move(session_id));
}

void DeltaPump::push(const std::string& piece) {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    if (on_its_way_) {
      text_ += piece;
      waiting_ = true;
      return;
    }
    on_its_way_ = true;
  }
  send(piece);
}

void DeltaPump::finish() {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    if (!waiting_) return;
    text = std::move(text_);
    waiting_ = false;
  }
  // Nothing needs to wait for this one: no piece follows it.
  ChatDelta delta;
  delta.request_id = request_id_;
  delta.session_id = session_id_;
  delta.delta = std::move(text);
  delta.speakable = true;
  emit_chat_delta(shell_, delta);
}

void DeltaPump::send(std::string text) {
  ChatDelta delta;
  delta.request_id = request_id_;
  delta.session_id = session_id_;
  delta.delta = std::move(text);
  delta.speakable = true;
  shell_.emit_then(kChatDeltaEvent, record_delta(delta), [self = shared_from_this()] { self->taken(); });
}

// Runs where the shell reports the page's progress (the main thread), so
// what it sends goes out before any event the stream sends after finish().
void DeltaPump::taken() {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    if (finished_ || !waiting_) {
      on_its_way_ = false;
      return;
    }
    text = std::move(text_);
    text_.clear();
    waiting_ = false;
  }
  send(std::move(text));
}

}  // namespace chat
