// The dictation session slot, audio intake, partial and final recognition.
#include "voice/sherpa_session.h"

#include <thread>
#include <vector>

#include "app/app_state.h"
#include "platform/lock.h"
#include "platform/text.h"
#include "voice/base64.h"
#include "voice/sherpa_files.h"
#include "voice/sherpa_recognize.h"

namespace voice::sherpa {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct SherpaSession {
  std::vector<int16_t> samples;
  std::string tier;
  fs::path data_dir;
  std::optional<Clock::time_point> last_partial_start;
  uint64_t last_partial_samples = 0;
  uint32_t sample_rate = kDefaultSampleRate;
  bool partial_running = false;
};

using SessionSlot = PoisonableMutex<std::optional<SherpaSession>>;

SessionSlot& session_slot() {
  static auto* slot = new SessionSlot();  // lives for the process; partial threads may outlive callers
  return *slot;
}

Error not_active() { return fail("Sherpa session is not active"); }

void append_samples(SherpaSession& session, std::string_view bytes) {
  session.samples.reserve(session.samples.size() + bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto low = static_cast<uint16_t>(static_cast<unsigned char>(bytes[i]));
    auto high = static_cast<uint16_t>(static_cast<unsigned char>(bytes[i + 1]));
    session.samples.push_back(static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8))));
  }
}

/// One second of audio, the pacing interval, half a second of new audio, and
/// no partial already at work.
bool partial_is_due(const SherpaSession& session, Clock::time_point now) {
  const uint64_t count = session.samples.size();
  if (count < session.sample_rate) return false;
  if (session.last_partial_start && now - *session.last_partial_start < kPartialInterval) return false;
  if (count <= session.last_partial_samples + session.sample_rate / 2) return false;
  return !session.partial_running;
}

}  // namespace

Status start_session(AppState& state, std::optional<uint64_t> sample_rate) {
  std::string tier;
  {
    auto db = TRY(state.db.lock());
    tier = load_model_tier(*db);
  }
  const fs::path& data_dir = state.data_dir_path;
  if (!marker_exists(runtime_marker(data_dir))) return fail("Sherpa runtime is not downloaded yet");
  if (!marker_exists(model_marker(data_dir, tier))) return fail("Sherpa model is not downloaded yet");
  TRY(resolve_model_files(data_dir, tier));
  TRY(resolve_recognizer_path(data_dir));
  auto slot = TRY(session_slot().lock());
  SherpaSession session;
  session.tier = tier;
  session.data_dir = data_dir;
  if (sample_rate) session.sample_rate = static_cast<uint32_t>(std::max<uint64_t>(*sample_rate, kMinStartSampleRate));
  *slot = std::move(session);
  return {};
}

Status add_audio(const std::string& pcm_base64, std::optional<uint64_t> sample_rate, PartialSink partial) {
  const uint64_t rate = sample_rate.value_or(kDefaultSampleRate);
  auto decoded = decode_base64(text::trim_view(pcm_base64));
  if (!decoded.ok()) return fail("Invalid PCM payload: " + decoded.error());
  const std::string& bytes = decoded.value();
  if (bytes.size() < 2) return {};
  auto slot = TRY(session_slot().lock());
  if (!*slot) return not_active();
  SherpaSession& session = **slot;
  if (rate != 0) session.sample_rate = static_cast<uint32_t>(rate);
  append_samples(session, bytes);
  const auto now = Clock::now();
  if (!partial_is_due(session, now)) return {};
  session.partial_running = true;
  session.last_partial_start = now;
  slot.release();
  try {
    std::thread([partial = std::move(partial)] { run_partial_recognition(partial); }).detach();
  } catch (const std::system_error&) {
    // No thread: let a later piece of audio try again.
    if (auto again = session_slot().lock(); again.ok() && again.value()->has_value()) {
      (*again.value())->partial_running = false;
    }
  }
  return {};
}

void run_partial_recognition(const PartialSink& partial) {
  std::vector<int16_t> samples;
  uint32_t rate = 0;
  std::string tier;
  fs::path data_dir;
  {
    auto slot = session_slot().lock();
    if (!slot.ok() || !slot.value()->has_value()) return;
    SherpaSession& session = **slot.value();
    session.last_partial_samples = session.samples.size();
    samples = session.samples;
    rate = session.sample_rate;
    tier = session.tier;
    data_dir = session.data_dir;
  }
  auto text = recognize_offline(data_dir, tier, samples, rate);
  if (text.ok()) {
    std::string trimmed = text::trim(text.value());
    if (!trimmed.empty()) partial(json{{"text", trimmed}});
  }
  auto slot = session_slot().lock();
  if (slot.ok() && slot.value()->has_value()) (*slot.value())->partial_running = false;
}

Result<std::string> stop_session() {
  auto slot = TRY(session_slot().lock());
  if (!*slot) return not_active();
  SherpaSession session = std::move(**slot);
  slot->reset();
  // The lock stays held through the final recognition, so audio that arrives
  // meanwhile waits and then finds no session.
  return recognize_offline(session.data_dir, session.tier, session.samples, session.sample_rate);
}

void cancel_session() {
  auto slot = session_slot().lock();
  if (slot.ok()) slot.value()->reset();
}

std::optional<SessionInfo> session_info() {
  auto slot = session_slot().lock();
  if (!slot.ok() || !slot.value()->has_value()) return std::nullopt;
  const SherpaSession& session = **slot.value();
  return SessionInfo{session.samples.size(), session.sample_rate, session.partial_running};
}

}  // namespace voice::sherpa
