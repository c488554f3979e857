// Which sandbox the tools' runs get on this machine, for the Settings page
// (get_run_sandbox): the mode, what refuses user namespaces, the missing
// layers as the sandbox says them, and why namespace creation failed, as a
// word the page turns into a sentence in its language.
#pragma once

#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace app {
struct Call;
}

namespace boot {

/// Why making the run's namespaces failed, read from the error the kernel
/// gave (the "(os error N)" the sandbox's line carries for its namespace
/// step): "namespace-limit" for ENOSPC, which unshare answers when the
/// user already holds as many user namespaces as user.max_user_namespaces
/// allows (not a full disk); "refused" for EPERM or EACCES; "nesting" for
/// EUSERS (namespaces nested too deep); "no-memory" for ENOMEM; "" for no
/// namespace failure or any other error.
std::string_view namespace_failure_reason(std::string_view missing_line);

/// {"mode","restriction","missing","reason"}: skills::execution::run_mode
/// with the reason above.
json build_run_sandbox();

/// Never takes the state or a lock: the page asks for it on the About page.
Result<json> handle_get_run_sandbox(const app::Call& call);

}  // namespace boot
