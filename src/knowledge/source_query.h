// Asking an external knowledge service over HTTP. Three dialects exist
// ("standard", "dify", "fastgpt"); they differ in one body key and in where
// the result array stands in the answer. A source's time-out bounds the
// whole exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/chunk_search.h"
#include "knowledge/source_record.h"
#include "platform/json.h"
#include "platform/result.h"

namespace http {
class Client;
}

namespace knowledge {

/// The adapter named by the configuration's "adapter" (trimmed, exact):
/// "dify", "fastgpt", or "standard" for anything else.
std::string source_adapter(const json& config);

/// The request body: "filters" (copied from the configuration, {} when it
/// has none), "limit", "query", and "top_k" (dify) or "topK" (fastgpt), all
/// with sorted keys.
sorted_json build_source_request(std::string_view adapter, const json& config, std::string_view query,
                                 uint64_t limit);

/// One element of a service's result array as a hit, or nothing when it is
/// no object or carries no usable text. `position` counts from 0.
std::optional<KnowledgeItem> normalize_source_item(const json& element, size_t position,
                                                   const KnowledgeSource& source, std::string_view adapter,
                                                   int64_t query_time);

/// Queries one "http" source (its key already attached) for `query` and
/// answers at most min(topK, limit) hits. "mcp" sources fail with "MCP
/// knowledge sources are available as tool-only skills."; other types answer
/// an empty list without a request. Fails with the JSON reader's text, "HTTP
/// knowledge source config requires url.", the HTTP client's text (bad
/// address or header, no connection, time-out), "HTTP knowledge source
/// returned <status>", a body-decoding text, or "Knowledge source response
/// must include a result array.". Holds no lock; must not be called with
/// the database lock held.
Result<std::vector<KnowledgeItem>> query_http_source(const http::Client& client, const KnowledgeSource& source,
                                                     std::string_view query, uint64_t limit);

}  // namespace knowledge
