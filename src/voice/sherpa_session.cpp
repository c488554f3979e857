// The dictation session slot, audio intake, partial and final recognition.
#include "voice/sherpa_session.h"

#include <atomic>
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
  uint64_t number = 0;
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

// Session numbers: the last one given, the one open in the slot (0: none),
// and the highest one whose recognitions were cancelled. Atomics, so a
// running recogniser polls them without the slot's lock.
std::atomic<uint64_t> g_last_number{0};
std::atomic<uint64_t> g_open_number{0};
std::atomic<uint64_t> g_cancelled_through{0};

void raise_to(std::atomic<uint64_t>& value, uint64_t at_least) {
  uint64_t seen = value.load();
  while (seen < at_least && !value.compare_exchange_weak(seen, at_least)) {
  }
}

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
  session.number = ++g_last_number;
  session.tier = tier;
  session.data_dir = data_dir;
  if (sample_rate) session.sample_rate = static_cast<uint32_t>(std::max<uint64_t>(*sample_rate, kMinStartSampleRate));
  g_open_number.store(session.number);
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
  const uint64_t number = session.number;
  slot.release();
  try {
    std::thread([partial = std::move(partial)] { run_partial_recognition(partial); }).detach();
  } catch (const std::system_error&) {
    // No thread: let a later piece of audio try again.
    if (auto again = session_slot().lock(); again.ok() && again.value()->has_value() &&
                                            (*again.value())->number == number) {
      (*again.value())->partial_running = false;
    }
  }
  return {};
}

void run_partial_recognition(const PartialSink& partial) {
  std::vector<int16_t> samples;
  uint32_t rate = 0;
  uint64_t number = 0;
  std::string tier;
  fs::path data_dir;
  {
    auto slot = session_slot().lock();
    if (!slot.ok() || !slot.value()->has_value()) return;
    SherpaSession& session = **slot.value();
    session.last_partial_samples = session.samples.size();
    number = session.number;
    samples = session.samples;
    rate = session.sample_rate;
    tier = session.tier;
    data_dir = session.data_dir;
  }
  // A partial text is worth nothing once its session is over.
  auto session_over = [number] { return g_open_number.load() != number; };
  auto text = recognize_offline(data_dir, tier, samples, rate, session_over);
  if (text.ok() && !session_over()) {
    std::string trimmed = text::trim(text.value());
    if (!trimmed.empty()) partial(json{{"text", trimmed}});
  }
  // Only its own session's mark: a newer session may have its own partial
  // under way.
  auto slot = session_slot().lock();
  if (slot.ok() && slot.value()->has_value() && (*slot.value())->number == number) {
    (*slot.value())->partial_running = false;
  }
}

Result<std::string> stop_session(const std::function<void()>& on_taken) {
  SherpaSession session;
  {
    auto slot = TRY(session_slot().lock());
    if (!*slot) return not_active();
    session = std::move(**slot);
    slot->reset();
    g_open_number.store(0);
  }
  // Audio that arrives from now on finds no session, as it would once the
  // recognition had ended; nothing waits for the recogniser.
  if (on_taken) on_taken();
  const uint64_t number = session.number;
  auto cancelled = [number] { return g_cancelled_through.load() >= number; };
  return recognize_offline(session.data_dir, session.tier, session.samples, session.sample_rate, cancelled);
}

void cancel_session() {
  raise_to(g_cancelled_through, g_last_number.load());
  auto slot = session_slot().lock();
  if (!slot.ok()) return;
  slot.value()->reset();
  g_open_number.store(0);
}

std::optional<SessionInfo> session_info() {
  auto slot = session_slot().lock();
  if (!slot.ok() || !slot.value()->has_value()) return std::nullopt;
  const SherpaSession& session = **slot.value();
  return SessionInfo{session.samples.size(), session.sample_rate, session.partial_running};
}

}  // namespace voice::sherpa
