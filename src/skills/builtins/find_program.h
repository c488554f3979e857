// Finding which of several outside programs runs on this machine.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace skills::builtins {

/// A program that does not answer "--version" within this time counts as
/// missing, so a hung candidate cannot hold the tool call.
inline constexpr std::chrono::milliseconds kProgramProbeTimeout{10000};

/// The first candidate that, started from the search path with the one
/// argument "--version" and no input, exits with status 0; none when no
/// candidate does. Nothing is cached: every call starts the candidates again.
std::optional<std::string> find_program(std::initializer_list<std::string_view> candidates,
                                        std::chrono::milliseconds timeout = kProgramProbeTimeout);

}  // namespace skills::builtins
