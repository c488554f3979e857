// Handlers of the voice commands: settings, the local recogniser's files,
// downloads and sessions, cloud transcription and text to speech.
#include "voice/register_commands.h"

#include <memory>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/command.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "voice/edge_tts.h"
#include "voice/sherpa_download.h"
#include "voice/sherpa_files.h"
#include "voice/sherpa_session.h"
#include "voice/sherpa_status.h"
#include "voice/transcribe.h"
#include "voice/voice_settings.h"

namespace voice {

namespace {

using sherpa::to_json;

constexpr const char* kMicrophoneHint = "Open microphone settings manually in your system privacy settings.";

Result<json> get_voice_settings(const app::Call& call) {
  auto db = TRY(call.state->db.lock());
  return serialize_voice_settings(load_voice_settings(*db));
}

Result<json> save_voice_settings(const app::Call& call) {
  VoiceSettings input = TRY(read_voice_settings(call.args.input("settings")));
  auto db = TRY(call.state->db.lock());
  TRY(store_voice_settings(*db, input));
  return serialize_voice_settings(load_voice_settings(*db));
}

Result<json> sherpa_get_status(const app::Call& call) {
  return to_json(sherpa::read_status(*call.state, call.args.flag("includeDiskBytes")));
}

Result<json> sherpa_warmup(const app::Call& call) {
  // Looking for the model files and the recogniser needs no place in line.
  call.leave_lane();
  return to_json(sherpa::warmup(*call.state));
}

Result<json> sherpa_set_model_tier(const app::Call& call) {
  const std::string& tier = call.args.text("tier");
  TRY(sherpa::require_tier(tier));
  {
    auto db = TRY(call.state->db.lock());
    TRY(sherpa::save_model_tier(*db, tier));
  }
  return to_json(sherpa::read_status(*call.state, true));
}

std::string stored_tier_or_default(AppState& state) {
  auto db = state.db.lock();
  return db.ok() ? sherpa::load_model_tier(*db.value()) : std::string(sherpa::kDefaultTier);
}

Result<json> sherpa_delete_model(const app::Call& call) {
  auto given = call.args.opt_text("tier");
  const std::string tier = given ? *given : stored_tier_or_default(*call.state);
  TRY(sherpa::delete_model_dir(call.state->data_dir_path, tier));
  return to_json(sherpa::read_status(*call.state, true));
}

Result<json> sherpa_delete_all(const app::Call& call) {
  std::string tier;
  {
    auto db = TRY(call.state->db.lock());
    tier = sherpa::load_model_tier(*db);
  }
  TRY(sherpa::delete_model_dir(call.state->data_dir_path, tier));
  TRY(sherpa::delete_runtime_dir(call.state->data_dir_path));
  return to_json(sherpa::read_status(*call.state, true));
}

Result<json> sherpa_download_model(const app::Call& call) {
  Shell& shell = call.shell;
  auto progress = [&shell](const sherpa::download::SherpaDownloadProgress& step) {
    shell.emit("sherpa_download_progress", sherpa::download::to_json(step));
  };
  return to_json(TRY(sherpa::download::download_model(*call.state, call.args.opt_text("tier"), progress)));
}

Result<json> sherpa_cancel_download(const app::Call&) {
  sherpa::download::cancel_download();
  return json(nullptr);
}

Result<json> sherpa_start_session(const app::Call& call) {
  TRY(sherpa::start_session(*call.state, call.args.opt_uint("sampleRate")));
  return json(nullptr);
}

Result<json> sherpa_add_audio(const app::Call& call) {
  // The partial thread may outlive this call: it holds the shell through the
  // application handle's shared pointer.
  std::shared_ptr<Shell> shell = call.app.shell_ptr();
  auto partial = [shell](const json& payload) { shell->emit("sherpa_partial", payload); };
  TRY(sherpa::add_audio(call.args.text("pcmBase64"), call.args.opt_uint("sampleRate"), partial));
  return json(nullptr);
}

Result<json> sherpa_stop_session(const app::Call& call) {
  // Audio, start and cancel calls after this one need only the session out
  // of its slot; the recognition itself may take a while.
  return json(TRY(sherpa::stop_session([&call] { call.leave_lane(); })));
}

Result<json> sherpa_cancel_session(const app::Call&) {
  sherpa::cancel_session();
  return json(nullptr);
}

Result<json> transcribe_audio(const app::Call& call) {
  transcribe::TranscribeRequest request{call.args.text("audioBase64"), call.args.text("mimeType"),
                                        call.args.opt_text("language"), call.args.opt_text("model")};
  return json(TRY(transcribe::transcribe_audio(*call.state, request)));
}

Result<json> edge_tts_speak(const app::Call& call) {
  const std::string text = text::trim(call.args.text("text"));
  if (text.empty()) return fail("Missing text");
  const std::string voice = text::trim(call.args.text("voice"));
  if (voice.empty()) return fail("Missing voice");
  const std::string audio = TRY(edge_tts::synthesize(text, voice));
  json bytes = json::array();
  for (char byte : audio) bytes.push_back(static_cast<unsigned char>(byte));
  return bytes;
}

}  // namespace

void register_commands(app::CommandTable& table) {
  table.set_input_reader("VoiceSettings", [](const json& value) -> Status {
    TRY(read_voice_settings(value));
    return {};
  });
  table.set_handler("get_voice_settings", get_voice_settings);
  table.set_handler("save_voice_settings", save_voice_settings);
  table.set_handler("open_microphone_settings", [](const app::Call&) -> Result<json> { return json(kMicrophoneHint); });
  table.set_handler("sherpa_get_status", sherpa_get_status);
  table.set_handler("sherpa_warmup", sherpa_warmup);
  table.set_handler("sherpa_set_model_tier", sherpa_set_model_tier);
  table.set_handler("sherpa_delete_model", sherpa_delete_model);
  table.set_handler("sherpa_delete_all", sherpa_delete_all);
  table.set_handler("sherpa_download_model", sherpa_download_model);
  table.set_handler("sherpa_cancel_download", sherpa_cancel_download);
  table.set_handler("sherpa_start_session", sherpa_start_session);
  table.set_handler("sherpa_add_audio", sherpa_add_audio);
  table.set_handler("sherpa_stop_session", sherpa_stop_session);
  table.set_handler("sherpa_cancel_session", sherpa_cancel_session);
  table.set_handler("transcribe_audio", transcribe_audio);
  table.set_handler("edge_tts_speak", edge_tts_speak);
}

}  // namespace voice
