// Which provider answers for an agent: the agent's provider selector names a
// provider by id, else by name, and anything else means the active provider.
#pragma once

#include <string_view>

#include "models/model_settings.h"

namespace sqlite {
class Connection;
}

namespace workflow::context {

/// The settings for `selector` (an agent's default model), trimmed: empty
/// gives the active provider; otherwise the provider with that id, else the
/// newest provider with that name, else the active provider. The provider's
/// name is shown in the interface language and its key is opened for
/// sending. Never fails and writes nothing; the caller holds the connection.
ModelSettings resolve_model_provider(const sqlite::Connection& connection, std::string_view selector);

}  // namespace workflow::context
