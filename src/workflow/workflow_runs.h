// Workflow-run records: one row of `agent_workflow_runs` per generation
// request, its audit trail from open to close.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace workflow::context {

/// Longest input and output preview kept on a record, in characters.
inline constexpr size_t kPreviewChars = 500;

/// The text trimmed of white space and cut to its first kPreviewChars characters.
std::string preview(std::string_view text);

/// Opens a "running" record for the request; answers its id. Fails with the
/// database's text, e.g. when the request id already has a record or the
/// session does not exist. The caller holds the connection's lock.
Result<std::string> start_workflow_run(const sqlite::Connection& connection, const std::string& request_id,
                                       const std::string& session_id, const std::string& kind,
                                       std::string_view input);

/// Records the agent that answers the request.
Status set_workflow_run_agent(const sqlite::Connection& connection, const std::string& workflow_run_id,
                              const std::string& agent_id);

/// Closes the record with "success", "failed" or "cancelled"; the latency is
/// measured from the record's own start. A second close overwrites the first.
Status finish_workflow_run(const sqlite::Connection& connection, const std::string& workflow_run_id,
                           const std::string& status, std::string_view output,
                           const std::optional<std::string>& error);

}  // namespace workflow::context
