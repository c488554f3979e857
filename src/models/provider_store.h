// The provider list's operations on a connection the caller holds locked:
// list, create, update, delete, and the rule that keeps one provider marked
// default. Keys are sealed before they are written.
#pragma once

#include <string_view>
#include <vector>

#include "models/provider_input.h"
#include "models/provider_record.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace settings {

/// When no row is marked default, marks the most recently updated one. An
/// empty table, or a failure to find that row, is no error; a failing count
/// or mark gives the database's error text.
Status ensure_default_provider(const sqlite::Connection& connection);

/// Every provider, the default first, then newest created first, names
/// passed through the display-name rule. Keys are as stored (sealed).
Result<std::vector<ModelProvider>> list_providers(const sqlite::Connection& connection, bool is_zh);

/// Checks the input, stores a new provider (clearing every other default
/// mark when it is to be the default), keeps a default marked and returns
/// the row as stored. Fails with the check's catalogue message or a database
/// or secret-store error text.
Result<ModelProvider> create_provider(const sqlite::Connection& connection, const ModelProviderInput& input,
                                      bool is_zh);

/// Checks the input, then replaces the fields of the row `id`. Its probed
/// capabilities are reset when the base URL, the key or the model changes,
/// and kept otherwise. An unknown id fails with
/// "settings.provider.updateMissing" before anything is written. A key equal
/// to the masked form of the stored one keeps the stored key.
Result<ModelProvider> update_provider(const sqlite::Connection& connection, std::string_view id,
                                      const ModelProviderInput& input, bool is_zh);

/// Deletes the row `id`. Refuses to delete the last provider
/// ("settings.provider.deleteNeedOne", checked before the id) and fails with
/// "settings.provider.deleteMissing" for an unknown id.
Status delete_provider(const sqlite::Connection& connection, std::string_view id, bool is_zh);

}  // namespace settings
