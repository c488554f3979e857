// Confining a tool's child: the rules it runs under, beside its private
// temporary folder.
#include "skills/confined_run.h"

#include <memory>
#include <string>

#include "i18n/catalogue.h"
#include "platform/confinement.h"
#include "platform/process.h"
#include "sessions/workspace.h"

namespace skills::execution {

Result<ConfinedRun> ConfinedRun::prepare(process::Command& command, const Reach& reach, bool is_zh) {
  if (!confinement::available()) return fail(std::string(i18n::lookup(is_zh, "skills.confinementUnavailable")));
  ConfinedRun run(TRY(RunTempDir::make_for(command)));

  confinement::Rules rules;
  if (reach.workspace) rules.writable.push_back(*reach.workspace);
  rules.writable.push_back(run.temp_dir());
  rules.readable = reach.readable;
  if (!command.argv.empty()) {
    if (auto program = process::find_program(command.argv.front()); program.ok()) rules.programs.push_back(*program);
  }
  if (auto data_dir = sessions::program_data_dir()) rules.closed.push_back(*data_dir);
  command.confinement = std::make_shared<const confinement::Ruleset>(TRY(confinement::Ruleset::create(rules)));
  return run;
}

}  // namespace skills::execution
