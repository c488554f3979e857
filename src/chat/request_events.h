// Where the progress of one generation request goes: live run steps
// (stored and emitted) and reply pieces for the page, all tagged with the
// request and session ids.
#pragma once

#include <optional>
#include <string>

struct AppState;
class Shell;

namespace chat {

struct RequestEvents {
  Shell& shell;
  AppState& state;
  std::string request_id;
  std::string session_id;

  /// A live run step; takes the shared lock itself, so never call it while
  /// holding that lock.
  void step(const std::string& phase, const std::string& label, std::optional<std::string> skill_name = std::nullopt,
            std::optional<std::string> detail = std::nullopt) const;
  /// A piece of reply text (or a failure text with its error).
  void piece(std::string text, std::optional<std::string> error, std::optional<bool> speakable) const;
  /// The delta that ends the streamed reply.
  void done() const;
};

}  // namespace chat
