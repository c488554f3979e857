// The confinement of a document converter.
#include "platform/converter_confinement.h"

#include <memory>

#include "platform/confinement.h"
#include "platform/process.h"

namespace confinement {

Status confine_converter(process::Command& command, const std::vector<std::filesystem::path>& inputs) {
  if (!available()) return {};
  Rules rules;
  rules.readable = inputs;
  if (!command.argv.empty()) {
    if (auto program = process::find_program(command.argv.front()); program.ok()) rules.programs.push_back(*program);
  }
  command.confinement = std::make_shared<const Ruleset>(TRY(Ruleset::create(rules)));
  return {};
}

}  // namespace confinement
