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
  rules.readable = inputs;
  rules.limits = limits;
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
