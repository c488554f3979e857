// The two small operations on the shared connection that every entry point
// of the engine uses: the interface language, and taking the lock.
#pragma once

#include "app/app_state.h"
#include "platform/lock.h"
#include "platform/result.h"

namespace chat::commands {

using DatabaseGuard = PoisonableMutex<sqlite::Connection>::Guard;

/// The interface language (true = Chinese), read under the shared lock and
/// released again; a poisoned lock reads as English. Never call it while
/// holding the lock.
bool ui_language_is_zh(AppState& state);

/// The held shared connection, or "poisoned lock: another task failed
/// inside".
Result<DatabaseGuard> lock_database(AppState& state);

}  // namespace chat::commands
