// Confining a tool's child: the rules, the private temporary folder and the
// environment that points at it.
#include "skills/confined_run.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include "i18n/catalogue.h"
#include "platform/confinement.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "sessions/workspace.h"

namespace skills::execution {

namespace {

namespace fs = std::filesystem;

Result<fs::path> make_temp_dir() {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) base = "/tmp";
  std::string pattern = (base / "veltrin-tool-XXXXXX").native();
  // mkdtemp makes the folder for its owner only.
  if (::mkdtemp(pattern.data()) == nullptr) return oserr::error(errno);
  return fs::path(pattern);
}

}  // namespace

Result<ConfinedRun> ConfinedRun::prepare(process::Command& command, const Reach& reach, bool is_zh) {
  if (!confinement::available()) return fail(std::string(i18n::lookup(is_zh, "skills.confinementUnavailable")));
  ConfinedRun run(TRY(make_temp_dir()));

  confinement::Rules rules;
  if (reach.workspace) rules.writable.push_back(*reach.workspace);
  rules.writable.push_back(run.temp_dir_);
  rules.readable = reach.readable;
  if (!command.argv.empty()) {
    if (auto program = process::find_program(command.argv.front()); program.ok()) rules.programs.push_back(*program);
  }
  if (auto data_dir = sessions::program_data_dir()) rules.closed.push_back(*data_dir);
  command.confinement = std::make_shared<const confinement::Ruleset>(TRY(confinement::Ruleset::create(rules)));
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) command.env.emplace_back(name, run.temp_dir_.native());
  return run;
}

ConfinedRun::ConfinedRun(ConfinedRun&& other) noexcept : temp_dir_(std::move(other.temp_dir_)) {
  other.temp_dir_.clear();
}

ConfinedRun::~ConfinedRun() {
  if (temp_dir_.empty()) return;
  std::error_code ignored;
  fs::remove_all(temp_dir_, ignored);
}

}  // namespace skills::execution
