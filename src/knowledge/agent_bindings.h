// Which knowledge bases an agent may search, as the agent commands and the
// conversation engine read them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace knowledge {

/// The knowledge-base ids bound to `agent_id` on the caller's connection (it
/// neither locks nor opens one): "kb_default" first when bound, then the
/// others, most recently updated base first. Bindings to a base that no longer
/// exists are left out; an unknown agent gives an empty list. A database
/// failure gives its error text and no partial list.
Result<std::vector<std::string>> agent_knowledge_base_ids(const sqlite::Connection& connection,
                                                          std::string_view agent_id);

}  // namespace knowledge
