#include "voice/warmup.h"

#include "app/app_state.h"
#include "logs/log.h"
#include "voice/voice_settings.h"

namespace voice::sherpa {

namespace {

// Downloading and running the local recogniser is not built yet, so there is
// never a recogniser and model pair that could be ready.
bool local_recognizer_ready(const AppState&) { return false; }

}  // namespace

void run_startup_warmup(const app::AppHandle& app) {
  auto state = app.state();
  if (!state) return;
  VoiceSettings settings;
  {
    auto db = state->db.lock();
    if (!db.ok()) return;
    settings = load_voice_settings(*db.value());
  }
  if (settings.sttProvider != "sherpa") return;
  bool ready = local_recognizer_ready(*state);
  logs::info("boot", std::string("sherpa warmup finished ready=") + (ready ? "true" : "false"));
}

}  // namespace voice::sherpa
