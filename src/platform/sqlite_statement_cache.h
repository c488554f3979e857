// Each sqlite::Connection keeps its prepared statements for reuse, keyed by
// their SQL text: a statement that ends goes back reset and unbound, and the
// next prepare of the same text takes it instead of compiling it again.
#pragma once

#include <cstddef>

namespace sqlite {

class Connection;

/// How many unused prepared statements one connection keeps at most; the
/// texts handed back longest ago are dropped first.
inline constexpr size_t kMaxCachedStatements = 96;

/// Unused statements the connection holds for reuse now.
size_t cached_statements(const Connection& connection);

}  // namespace sqlite
