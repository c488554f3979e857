// How deeply outside JSON may nest. The JSON library copies, compares and
// writes values by recursion, one stack frame per level, so a value nested
// tens of thousands deep takes the whole process down; every reader of
// outside JSON refuses such text before the library builds anything.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace jsonx {

/// The deepest nesting of arrays and objects a parsed value may have. Real
/// documents stay far below it, and records that wrap an accepted value in a
/// few levels of their own still fit when they are read back.
inline constexpr size_t kMaxNestingDepth = 512;

/// Fails with "JSON nesting is deeper than <max_depth> levels" when the
/// arrays and objects of `text` nest deeper than `max_depth`. One linear
/// scan that skips string contents; says nothing about the rest of the
/// syntax. parse and parse_unique_keys call it; a reader that hands text to
/// the library itself must call it first.
Status check_nesting(std::string_view text, size_t max_depth = kMaxNestingDepth);

/// How deeply a value nests (a scalar is 0, [] and {} are 1), counted
/// without recursion.
size_t nesting_depth(const json& value);

}  // namespace jsonx
