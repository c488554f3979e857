// The synchronous catalogue commands of the page: list, refresh, toggle and
// delete. Each holds the shared connection's lock for all of its work.
#pragma once

#include "platform/json.h"
#include "platform/result.h"

namespace app {
struct Call;
}

namespace skills {

/// `list_skills`: the whole catalogue in listing order.
Result<json> list_skills(const app::Call& call);

/// `refresh_external_skills`: the folder scan, then the whole catalogue; a
/// failing folder's text is the answer and nothing is listed.
Result<json> refresh_external_skills(const app::Call& call);

/// `toggle_skill` (id, enabled): any row may be switched; its updated_at
/// becomes now, which also marks a built-in as the user's choice. Answers
/// the updated record, or "skills.updateMissing".
Result<json> toggle_skill(const app::Call& call);

/// `delete_skill` (id): built-ins are refused ("skills.builtinDeleteDenied");
/// other rows are deleted and their folder removed through the delete guard
/// (whose refusal is the answer, the row staying deleted). Answers null.
Result<json> delete_skill(const app::Call& call);

}  // namespace skills
