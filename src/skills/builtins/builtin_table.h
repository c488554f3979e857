// The table of built-in skills by name: the one place where a built-in is
// made reachable from the dispatcher.
#pragma once

#include <span>
#include <string_view>

#include "skills/builtins/dispatch.h"

namespace skills::builtins {

struct BuiltinEntry {
  std::string_view name;
  BuiltinFn run;  // null while the built-in is not part of this build
};

/// Every built-in name the catalogue knows, each once.
std::span<const BuiltinEntry> builtin_table();

}  // namespace skills::builtins
