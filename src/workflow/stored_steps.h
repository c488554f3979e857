// Stored run steps: finished rows written for the history only (no event),
// each touching its workflow run's updated_at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace workflow::context {

/// The request's next step number: its largest sequence plus 1, or 1 when it
/// has no step yet or the query fails. Live and stored steps share the count.
int64_t next_step_sequence(const sqlite::Connection& connection, const std::string& request_id);

/// Writes a finished step of the request (started and finished now, latency 0,
/// the caller's status), then touches the workflow run. Fails with the
/// database's text; a failing touch leaves the step row in place. The caller
/// holds the connection's lock.
Status append_workflow_step(const sqlite::Connection& connection, const std::string& workflow_run_id,
                            const std::string& request_id, const std::string& session_id, const std::string& phase,
                            const std::string& label, const std::optional<std::string>& detail,
                            const std::string& status);

/// As append_workflow_step for the request's own workflow run; without one it
/// writes nothing and answers "Query returned no rows".
Status record_workflow_step(const sqlite::Connection& connection, const std::string& request_id,
                            const std::string& session_id, const std::string& phase, const std::string& label,
                            const std::optional<std::string>& detail, const std::string& status);

}  // namespace workflow::context
