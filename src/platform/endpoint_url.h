// Request addresses made from a configured base address and an endpoint
// path. A base address may carry a query (some gateways take their key as
// "?api-key=..."), and the path belongs before it, not inside its value.
#pragma once

#include <string>
#include <string_view>

namespace http {

/// `base_url` trimmed, with `path` appended to its path (every trailing "/"
/// of the path removed first) and its query, if any, kept after the new
/// path. A fragment is dropped: it is never sent. Never fails; a base that
/// is no address still gets the path appended.
std::string endpoint_url(std::string_view base_url, std::string_view path);

/// The path part of `base_url` without its query or fragment, trimmed, with
/// every trailing "/" removed; for callers that adjust the path themselves.
std::string_view endpoint_path_part(std::string_view base_url);

/// The query of `base_url` with its "?" ("" when none), fragment excluded.
std::string_view endpoint_query_part(std::string_view base_url);

}  // namespace http
