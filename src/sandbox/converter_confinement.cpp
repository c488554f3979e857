// The confinement of a document converter.
#include "sandbox/converter_confinement.h"

#include <memory>
#include <mutex>

#include "platform/process.h"
#include "sandbox/confinement.h"

namespace confinement {

namespace {

std::mutex testing_mutex;
std::optional<std::filesystem::path> testing_writable;

}  // namespace

void set_converter_writable_for_testing(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(testing_mutex);
  testing_writable = std::move(folder);
}

Status confine_converter(process::Command& command, const std::vector<std::filesystem::path>& inputs,
                         const Limits& limits) {
  if (!available()) return {};
  Rules rules;
  rules.limits = limits;
  // A run with a root of its own sees each input at its resolved place
  // only: a path the converter is handed through a linked folder or a
  // ".." would name folders its root does not hold.
  for (const auto& input : inputs) {
    std::error_code error;
    const std::filesystem::path real = std::filesystem::weakly_canonical(input, error);
    if (error || real == input) {
      rules.readable.push_back(input);
      continue;
    }
    for (auto& argument : command.argv) {
      if (argument == input.native()) argument = real.native();
    }
    rules.readable.push_back(real);
  }
  {
    std::lock_guard lock(testing_mutex);
    if (testing_writable) rules.writable.push_back(*testing_writable);
  }
  if (!command.argv.empty()) {
    if (auto program = process::find_program(command.argv.front()); program.ok()) rules.programs.push_back(*program);
  }
  command.confinement = std::make_shared<const Ruleset>(TRY(Ruleset::create(rules)));
  return {};
}

}  // namespace confinement
