// The progress sink of one request.
#include "chat/request_events.h"

#include "chat/chat_delta.h"
#include "chat/run_steps.h"

namespace chat {

void RequestEvents::step(const std::string& phase, const std::string& label, std::optional<std::string> skill_name,
                         std::optional<std::string> detail) const {
  commands::record_run_step(shell, state, request_id, session_id, phase, label, std::move(skill_name),
                            std::move(detail));
}

// The false flag leaves the reply open, so even a failure text needs a done() call after it.
void RequestEvents::piece(std::string text, std::optional<std::string> error, std::optional<bool> speakable) const {
  emit_delta(shell, request_id, session_id, std::move(text), false, std::move(error), speakable);
}

// Empty text with the flag set to true adds nothing to the reply and only closes it, so it must
// come after the last piece.
void RequestEvents::done() const { emit_delta(shell, request_id, session_id, "", true, std::nullopt, std::nullopt); }

}  // namespace chat
