// The reply pieces of one stream on their way to the page. A provider can
// send pieces far faster than the window runs their events: each event is a
// task of the main thread and a script of the page, and a flood of them once
// queued gigabytes behind the answers of every other command. So one piece
// event at a time is on its way; pieces that come meanwhile wait here and go
// out joined, as one event, when the shell says the page may take the next
// (Shell::emit_then; the window: a frame later). Pieces that come slower
// than that each get their own event.
#pragma once

#include <memory>
#include <mutex>
#include <string>

class Shell;

namespace chat {

class DeltaPump : public std::enable_shared_from_this<DeltaPump> {
 public:
  /// A pump for the pieces of `request_id` (chat_delta events with
  /// speakable true). Shared, since a piece on its way keeps it alive.
  static std::shared_ptr<DeltaPump> start(Shell& shell, std::string request_id, std::string session_id);

  /// Sends `piece` at once when no piece event is on its way and none
  /// waits; otherwise adds it to the waiting text.
  void push(const std::string& piece);

  /// Sends the waiting text now and ends the pump (later pieces are
  /// dropped). Call it before any other event of the stream, so the page
  /// gets the whole text before what follows it.
  void finish();

  DeltaPump(Shell& shell, std::string request_id, std::string session_id)
      : shell_(shell), request_id_(std::move(request_id)), session_id_(std::move(session_id)) {}

 private:
  void send(std::string text);
  void taken();

  Shell& shell_;
  const std::string request_id_;
  const std::string session_id_;
  std::mutex mutex_;
  bool on_its_way_ = false;
  bool waiting_ = false;
  bool finished_ = false;
  std::string text_;  // pieces waiting, joined
};

}  // namespace chat
