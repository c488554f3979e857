// Finding which of several outside programs runs on this machine.
#include "skills/builtins/find_program.h"

#include "platform/process.h"

namespace skills::builtins {

namespace {

bool answers_version(std::string_view program, std::chrono::milliseconds timeout) {
  process::RunOptions options;
  options.timeout = timeout;
  options.max_output_bytes = 0;  // the answer itself does not matter
  auto output = process::run(process::Command({std::string(program), "--version"}), options);
  return output.ok() && !output->timed_out && output->status.success();
}

}  // namespace

std::optional<std::string> find_program(std::initializer_list<std::string_view> candidates,
                                        std::chrono::milliseconds timeout) {
  for (std::string_view candidate : candidates) {
    if (answers_version(candidate, timeout)) return std::string(candidate);
  }
  return std::nullopt;
}

}  // namespace skills::builtins
