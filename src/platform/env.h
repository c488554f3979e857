// Process environment through one seam so tests can set variables without
// touching the real environment of a multi-threaded process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace env {

/// The variable's bytes, or nullopt when it is not set.
std::optional<std::string> get(std::string_view name);

/// Test overrides: a set value (or an explicit unset) shadows the real one.
void set_for_testing(std::string_view name, std::optional<std::string> value);
void clear_testing_overrides();

}  // namespace env
