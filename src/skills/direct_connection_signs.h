// Whether a failed run went around its proxy. A run that declared the
// network reaches it only through its checking proxy; a client that ignores
// the proxy variables fails with its runtime's words for a connection or a
// name lookup that reached nothing. Those words are what tells such a run
// from one that failed for its own reasons (a missing key, a bad argument),
// whose text is handed on alone.
#pragma once

#include <string_view>

namespace skills::execution {

/// Whether `output` (a failed run's text: its streams and the runner's
/// lines) holds the failure words of a direct connection or name lookup as
/// the usual runtimes print them: Node's error codes (ECONNREFUSED,
/// ENETUNREACH, EAI_AGAIN, "connect EACCES" …), the C library's and
/// Python's texts ("Connection refused", "Temporary failure in name
/// resolution", a refused `sock.connect(`), curl's "Could not resolve
/// host". Compared ignoring ASCII case. Never fails.
bool shows_direct_connection(std::string_view output);

}  // namespace skills::execution
