// The start-up warm-up of the local recogniser.
#include "voice/warmup.h"

#include "app/app_state.h"
#include "logs/log.h"
#include "voice/sherpa_status.h"
#include "voice/voice_settings.h"

namespace voice::sherpa {

// Copies the voice settings out under the database lock, then runs the recogniser warm-up and logs
// whether it is ready.
void run_startup_warmup(const app::AppHandle& app) {
  auto state = app.state();
  if (!state) return;
  VoiceSettings settings;
  {
    // The lock ends with this block, so the warm-up does not hold up other database users.
    auto db = state->db.lock();
    if (!db.ok()) return;
    settings = load_voice_settings(*db.value());
  }
  if (settings.sttProvider != "sherpa") return;
  const bool ready = warmup(*state).ready;
  logs::info("boot", std::string("sherpa warmup finished ready=") + (ready ? "true" : "false"));
}

}  // namespace voice::sherpa
