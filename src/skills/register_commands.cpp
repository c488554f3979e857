// The skill catalogue's rows of the command table.
#include "skills/register_commands.h"

#include "app/command.h"
#include "skills/catalogue_commands.h"
#include "skills/install_commands.h"

namespace skills {

// Binds seven command names to the free functions that handle them, in the table the caller passes
// in. The compiler does not tie a string to its function, so renaming a handler leaves the
// command's name as it was.
void register_commands(app::CommandTable& table) {
  table.set_handler("list_skills", list_skills);
  table.set_handler("refresh_external_skills", refresh_external_skills);
  table.set_handler("toggle_skill", toggle_skill);
  table.set_handler("delete_skill", delete_skill);
  table.set_handler("install_external_skill_from_directory", install_external_skill_from_directory);
  table.set_handler("install_external_skill_from_zip", install_external_skill_from_zip);
  table.set_handler("install_external_skill_from_url", install_external_skill_from_url);
}

}  // namespace skills
