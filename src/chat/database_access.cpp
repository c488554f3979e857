// Language and lock of the shared connection.
#include "chat/database_access.h"

#include "i18n/language.h"

namespace chat::commands {

bool ui_language_is_zh(AppState& state) {
  auto db = state.db.lock();
  if (!db.ok()) return false;
  return i18n::ui_language_is_zh(*db.value());
}

Result<DatabaseGuard> lock_database(AppState& state) { return state.db.lock(); }

}  // namespace chat::commands
