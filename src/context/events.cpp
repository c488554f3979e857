// Building and emitting the "context_compression" event.
#include "context/events.h"

#include "platform/shell.h"

namespace context::events {

sorted_json context_compression_payload(const std::string& session_id, std::string_view status,
                                        const std::optional<SessionContextSummary>& summary,
                                        const std::string& message) {
  const bool failed = status == "failed";
  sorted_json payload = sorted_json::object();
  payload["sessionId"] = session_id;
  payload["status"] = std::string(status);
  payload["summary"] = jsonx::sorted(serialize_summary(summary));
  payload["error"] = failed ? sorted_json(message) : sorted_json(nullptr);
  payload["detail"] = failed ? sorted_json(nullptr) : sorted_json(message);
  return payload;
}

void emit_context_compression(Shell& shell, const std::string& session_id, std::string_view status,
                              const std::optional<SessionContextSummary>& summary, const std::string& message) {
  // The shell takes insertion-ordered records; copying the sorted value keeps
  // the sorted key order the page is promised.
  shell.emit(kContextCompressionEvent, json(context_compression_payload(session_id, status, summary, message)));
}

}  // namespace context::events
