// The system-call filter's groups: which calls a run makes freely, which
// are refused as they would be without a privilege, which answer "not
// available", which its supervisor answers, and which arguments are
// checked; built into one program by filter_builder.h.
#pragma once

#include <linux/filter.h>

#include <cstddef>
#include <vector>

#include "sandbox/confinement.h"

namespace confinement {

/// What a run's filter depends on.
struct FilterPlan {
  int abi = 0;                // the Landlock ABI the ruleset uses
  bool namespaces = false;    // namespaces and a root of the run's own
  bool guard = false;         // a supervisor answers the calls handed to it
  bool signal_scope = false;  // Landlock keeps signals inside the run
  Network network = Network::None;
};

/// The filter's program. Where the child must fill in a constant (the
/// supervisor's id, its negation, or the child's own id), the
/// instruction's index goes to the matching list.
std::vector<sock_filter> build_filter(const FilterPlan& plan, std::vector<size_t>& supervisor,
                                      std::vector<size_t>& supervisor_group, std::vector<size_t>& self);

}  // namespace confinement
