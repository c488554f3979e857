/*
 * Lets an environment variable into a run only when its exact name is on one of two lists or
 * begins with "LC_"; the Ruleset method forwards here.
 */
#include "sandbox/run_environment.h"

#include "sandbox/confinement.h"

namespace confinement {

bool passes_into_runs(std::string_view name) {
  for (std::string_view allowed : {"PATH", "LANG", "LANGUAGE", "TZ", "TERM", "USER", "LOGNAME", "VIRTUAL_ENV"}) {
    if (name == allowed) return true;
  }
  for (std::string_view allowed : kCertificateVariables) {
    if (name == allowed) return true;
  }
  return name.starts_with("LC_");
}

bool Ruleset::passes_into_run(std::string_view name) const { return passes_into_runs(name); }

}  // namespace confinement
