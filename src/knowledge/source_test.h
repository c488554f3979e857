// The source test command: one query against a stored source, answered as
// whether the service answered, how many hits came and the first few.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

struct AppState;

namespace knowledge {

/// How many hits the test answer shows.
inline constexpr size_t kSourceTestSamples = 3;
/// The query sent when the page gives none.
inline constexpr const char* kSourceTestQuery = "test";

/// Loads the source and attaches its key under the lock, releases it, and
/// queries the service with the source's own result count. A failed query is
/// an answer with `ok` false and its text; an unknown id ("Query returned no
/// rows"), a database failure or a key that does not open fails the command.
/// Changes nothing.
Result<json> test_knowledge_source(AppState& state, std::string_view id, const std::optional<std::string>& query);

}  // namespace knowledge
