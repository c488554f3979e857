// Document converters (pdftotext and the like) run confined too: they parse
// files that came from anywhere, and a crafted file can make a converter run
// for ever, take all memory, or do what its parser's flaw lets it.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/result.h"
#include "sandbox/confinement.h"

namespace process {
struct Command;
}

namespace confinement {

/// Confines `command`, a converter that reads `inputs` and answers on its
/// output streams: it may read those and what programs need, write nowhere,
/// open no socket, and runs under `limits` with everything it starts ending
/// with it (run_supervisor.h). Where the kernel cannot confine children the
/// command is left as it is: a converter is a program the system (or this
/// program's own installation) provides, run on the user's own file; one
/// that must stay bounded there bounds itself. Fails only when the rules
/// cannot be built.
Status confine_converter(process::Command& command, const std::vector<std::filesystem::path>& inputs,
                         const Limits& limits = {});

/// A folder converters may also write in while set, so that a test's
/// stand-in converter can record how it was called; nullopt ends it. Only
/// tests call it.
void set_converter_writable_for_testing(std::optional<std::filesystem::path> folder);

}  // namespace confinement
