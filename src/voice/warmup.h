// The voice warm-up at start: makes the local speech recogniser ready early
// when speech input uses it.
#pragma once

#include "app/app_handle.h"

namespace voice::sherpa {

/// Body of the warm-up thread: reads the voice settings under the database
/// lock (no state or a poisoned lock: it ends), and when speech input uses
/// the local recogniser checks it and writes the INFO line
/// "sherpa warmup finished ready={}" (area "boot"). Never fails the start.
void run_startup_warmup(const app::AppHandle& app);

}  // namespace voice::sherpa
