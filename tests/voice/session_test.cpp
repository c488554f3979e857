// Dictation sessions driving the fake recogniser program: audio intake,
// partial results, the final transcript and the recogniser's output rules.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "platform/runtime.h"
#include "voice/sherpa_recognize.h"
#include "voice/sherpa_session.h"
#include "voice_fixture.h"

namespace {

namespace fs = std::filesystem;
using voice::sherpa::session_info;

// Drives dictation sessions through the app's commands, with a fake recogniser program doing the
// recognition, and checks answers, events and files. Helpers build Base64 audio with an exact
// number of samples, install the fake and a model tier, and read calls.log, where the fake notes
// its arguments for a run. The session is reached through free functions and is not owned by the
// fixture, so the fixture cancels it before and after a test. The last tests call the output
// parser, the cleaner and the WAV encoder directly.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The uint8_t casts keep bytes from 0x80 upwards from being sign-extended into the
    // neighbouring bits.
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    // One leftover byte gives two characters and "==", two give three and "=". The unused low bits
    // stay zero, which the intake insists on: it refuses "AB==", where they are set.
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (rest == 2) n |= uint8_t(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out += rest == 2 ? std::string(1, kAlphabet[(n >> 6) & 63]) + "=" : std::string("==");
  }
  return out;
}

/// `count` samples of a quiet ramp as Base64 PCM.
std::string pcm(size_t count) {
  std::string bytes;
  for (size_t i = 0; i < count; ++i) {
    // Values run from 0 to 199 and repeat, written low byte first, so 1600 samples become 3200
    // bytes before encoding.
    auto sample = static_cast<uint16_t>(i % 200);
    bytes.push_back(static_cast<char>(sample & 0xFF));
    bytes.push_back(static_cast<char>(sample >> 8));
  }
  return base64(bytes);
}

class SessionTest : public voice_test::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    voice::sherpa::cancel_session();
  }
  void TearDown() override {
    // Cancelled before the base class tears down, while the state a session may still use exists.
    voice::sherpa::cancel_session();
    StateTest::TearDown();
  }

  /// Runtime and the stored tier ready; answers the fake's folder.
  fs::path ready(std::string_view tier = "standard") {
    fs::path bin = install_fake_runtime();
    install_tier(tier);
    // The standard tier is not stored, so tests using it also rely on it being the default when
    // the setting is absent.
    if (tier != "standard") set_setting("voice_sherpa_model_tier", tier);
    return bin;
  }

  // Reads one JSON object per line. A log that does not exist yet gives an empty list, which the
  // polling loops below depend on.
  static std::vector<json> calls(const fs::path& bin) {
    std::vector<json> out;
    std::ifstream in(bin / "calls.log");
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line));
    return out;
  }

  Result<json> add(const std::string& pcm_base64, std::optional<uint32_t> rate = std::nullopt) {
    json args{{"pcmBase64", pcm_base64}};
    // An absent rate and a rate of 0 mean different things to the command, so the key is left out
    // when no rate is given.
    if (rate) args["sampleRate"] = *rate;
    return invoke("sherpa_add_audio", args);
  }
};

TEST_F(SessionTest, StartNeedsTheRuntimeAndTheStoredTier) {
  auto no_runtime = invoke("sherpa_start_session");
  ASSERT_FALSE(no_runtime.ok());
  EXPECT_EQ(no_runtime.error(), "Sherpa runtime is not downloaded yet");
  install_fake_runtime();
  // No tier is stored, so standard is wanted, and having lite installed does not satisfy the
  // start.
  install_tier("lite");
  auto no_model = invoke("sherpa_start_session");
  ASSERT_FALSE(no_model.ok());
  EXPECT_EQ(no_model.error(), "Sherpa model is not downloaded yet");
  EXPECT_FALSE(session_info());
}

TEST_F(SessionTest, StartRateIsRaisedToEightThousandAndAddAudioSetsIt) {
  ready();
  struct Case {
    std::optional<uint32_t> start;
    uint32_t expected;
  };
  // A start while a session is active replaces it, so the cases need no stop between them. The
  // last one leaves 48000 for the checks that follow.
  for (const Case& c : {Case{std::nullopt, 16000}, Case{4000, 8000}, Case{48000, 48000}}) {
    json args = json::object();
    if (c.start) args["sampleRate"] = *c.start;
    ASSERT_TRUE(invoke("sherpa_start_session", args).ok());
    EXPECT_EQ(session_info()->sample_rate, c.expected);
  }
  ASSERT_TRUE(add(pcm(1), 0).ok());
  EXPECT_EQ(session_info()->sample_rate, 48000u);  // 0 leaves it
  ASSERT_TRUE(add(pcm(1)).ok());
  EXPECT_EQ(session_info()->sample_rate, 16000u);  // absent means 16000
  ASSERT_TRUE(add(pcm(1), 4000).ok());
  EXPECT_EQ(session_info()->sample_rate, 4000u);  // no lower limit here
}

TEST_F(SessionTest, AudioIntakeRules) {
  // Too little audio is ignored before the session is even looked at.
  EXPECT_EQ(add("").value(), nullptr);
  // Trimmed and decoded this is a single byte, less than one 16-bit sample, so it is answered with
  // null although no session exists.
  EXPECT_EQ(add(" AA== ").value(), nullptr);
  auto inactive = add(pcm(1));
  ASSERT_FALSE(inactive.ok());
  EXPECT_EQ(inactive.error(), "Sherpa session is not active");
  // No session is active here either, so the payload error shows that decoding comes before the
  // session check. The cases are a data URL prefix, missing padding, a space inside, and padding
  // with unused bits set.
  for (const char* bad : {"data:audio/wav;base64,AAAA", "AAA", "AA AA", "AB=="}) {
    auto refused = add(bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_TRUE(refused.error().starts_with("Invalid PCM payload: ")) << refused.error();
  }
  ready();
  ASSERT_TRUE(invoke("sherpa_start_session").ok());
  ASSERT_TRUE(add(base64("\x01\x02\x03\x04\x05")).ok());
  EXPECT_EQ(session_info()->samples, 2u);  // the odd byte is dropped
}

TEST_F(SessionTest, PartialStartsAtOneSecondAndFinalTranscriptIsCleaned) {
  fs::path bin = ready();
  ASSERT_TRUE(invoke("sherpa_start_session").ok());
  // Nine times 1600 is 14400 samples, still short of the 16000 that start a partial at this rate.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(add(pcm(1600)).ok());
  EXPECT_FALSE(session_info()->partial_running);
  ASSERT_TRUE(add(pcm(1600)).ok());  // 16000 samples: one second
  ASSERT_TRUE(shell_->wait_until([](const FakeShell& shell) { return !shell.events_named("sherpa_partial").empty(); }));
  EXPECT_EQ(jsonx::dump(shell_->events_named("sherpa_partial")[0].payload), R"({"text":"heard 16000 samples at 16000"})");
  // The text is sent before the mark is cleared, so the mark may still be set when the event
  // arrives; poll for up to about two seconds.
  for (int i = 0; i < 200 && session_info()->partial_running; ++i) runtime::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(session_info()->partial_running);

  // Brings the total to 16800. The final text counts them all, so the last run covers the whole
  // recording and not just the audio after the partial.
  ASSERT_TRUE(add(pcm(800)).ok());
  auto final_text = invoke("sherpa_stop_session");
  ASSERT_TRUE(final_text.ok()) << final_text.error();
  EXPECT_EQ(final_text.value(), "heard 16800 samples at 16000");
  EXPECT_FALSE(session_info());

  auto log = calls(bin);
  // Entry 0 is the partial run and entry 1 the final one; the extra 800 samples started no further
  // partial.
  ASSERT_EQ(log.size(), 2u);
  const auto& argv = log[1]["argv"];
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(argv[0], "--tokens=" + (sherpa_root() / "models/standard/model-dir/tokens.txt").string());
  EXPECT_EQ(argv[1], "--sense-voice-model=" + (sherpa_root() / "models/standard/model-dir/model.int8.onnx").string());
  const fs::path wav = argv[2].get<std::string>();
  EXPECT_TRUE(wav.filename().string().starts_with("veltrin-sherpa-"));
  EXPECT_FALSE(fs::exists(wav));  // removed after the run
  EXPECT_EQ(log[1]["ld"], (bin / ".." / "lib").string());
}

TEST_F(SessionTest, StopEndsTheSessionEvenWhenRecognitionFails) {
  fs::path bin = ready();
  ASSERT_TRUE(invoke("sherpa_start_session").ok());
  // Stopping without audio fails but still ends the session, as the second stop shows by finding
  // none active.
  auto empty = invoke("sherpa_stop_session");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "No audio captured");
  EXPECT_EQ(invoke("sherpa_stop_session").error(), "Sherpa session is not active");

  // A file named "fail" in the fake's folder makes its run fail, and the reason then follows the
  // fixed prefix of the error.
  voice_test::write_file(bin / "fail", "");
  ASSERT_TRUE(invoke("sherpa_start_session").ok());
  ASSERT_TRUE(add(pcm(10)).ok());
  auto failed = invoke("sherpa_stop_session");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Sherpa recognition failed: model exploded");
  EXPECT_FALSE(session_info());
}

TEST_F(SessionTest, RestartDropsAudioAndCancelEndsTheSession) {
  ready();
  ASSERT_TRUE(invoke("sherpa_start_session").ok());
  ASSERT_TRUE(add(pcm(100)).ok());
  ASSERT_TRUE(invoke("sherpa_start_session").ok());
  // The 100 samples of the replaced session are gone.
  EXPECT_EQ(session_info()->samples, 0u);
  EXPECT_EQ(invoke("sherpa_cancel_session").value(), nullptr);
  EXPECT_FALSE(session_info());
  // Cancelling with no session is not an error.
  EXPECT_EQ(invoke("sherpa_cancel_session").value(), nullptr);
}

// The final recognition runs after the session left its slot: a new session
// can start meanwhile, the recording waits owner-only in the data folder,
// cancel stops the recogniser at once and the time limit stops one that
// hangs; either way the recording is removed.
TEST_F(SessionTest, AFinalRecognitionThatHangsIsCancelledOrTimedOut) {
  fs::path bin = ready();
  // Holds the fake back for much longer than the test waits, so that the cancel or the time limit
  // has to end the run.
  voice_test::write_file(bin / "delay", "60");
  const fs::path recordings = voice::sherpa::recording_folder(data_dir());
  auto recordings_left = [&] {
    std::error_code ignored;
    // The folder need not exist at all, which counts as nothing left.
    return fs::exists(recordings) && !fs::is_empty(recordings, ignored);
  };
  struct Case {
    const char* how;
    std::string_view error;
  };
  for (const Case& c : {Case{"cancel", voice::sherpa::kCancelledText}, Case{"time limit", voice::sherpa::kTimedOutText}}) {
    // Clears the log so that the wait and the count below see this round's run alone.
    fs::remove(bin / "calls.log");
    const bool by_cancel = std::string_view(c.how) == "cancel";
    // Set just for the time limit round; in the cancel round a short limit could end the run first
    // and give the other error.
    if (!by_cancel) voice::sherpa::set_recognizer_timeout_for_testing(std::chrono::milliseconds(300));
    ASSERT_TRUE(invoke("sherpa_start_session").ok());
    ASSERT_TRUE(add(pcm(10)).ok());
    std::optional<Result<json>> stopped;
    // The stop command blocks until recognition ends, so it gets its own thread. Until the join,
    // use EXPECT and not ASSERT: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable terminates the program. `stopped` may be read only after the join.
    std::thread stopper([&] { stopped.emplace(invoke("sherpa_stop_session")); });
    if (by_cancel) {
      // Waits up to about ten seconds for the fake to log its start, so that the cancel meets a
      // running recogniser and its recording can be inspected.
      for (int i = 0; i < 1000 && calls(bin).empty(); ++i) runtime::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(calls(bin).size(), 1u) << "the recogniser did not start";
      if (!calls(bin).empty()) {
        const fs::path wav = calls(bin)[0]["argv"][2].get<std::string>();
        EXPECT_EQ(wav.parent_path(), recordings);
        struct stat info {};
        EXPECT_EQ(::stat(wav.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << "the recording is readable by others";
      }
      // The slot is free while the recogniser works.
      EXPECT_TRUE(invoke("sherpa_start_session").ok());
      // This cancel comes while a new session holds the slot, yet the earlier stop must still end
      // with the cancelled error.
      EXPECT_TRUE(invoke("sherpa_cancel_session").ok());
    }
    stopper.join();
    // Reset before the assertions, since one that fails leaves the test and would carry the short
    // limit into later tests.
    voice::sherpa::set_recognizer_timeout_for_testing(std::nullopt);
    ASSERT_TRUE(stopped.has_value());
    ASSERT_FALSE(stopped->ok()) << c.how;
    EXPECT_EQ(stopped->error(), c.error);
    EXPECT_FALSE(recordings_left()) << c.how << ": the recording was left behind";
  }
}

// A partial recognition belongs to its own session: when a new session
// replaces it, the old partial is stopped, sends no text, and leaves the new
// session's partial alone (its mark stays set until the new text came).
TEST_F(SessionTest, AnOldPartialNeverTouchesANewerSession) {
  fs::path bin = ready();
  voice_test::write_file(bin / "delay", "1");
  ASSERT_TRUE(invoke("sherpa_start_session").ok());
  // The two sessions get different lengths, 24000 and 16000 samples, so their texts tell which one
  // a partial came from.
  ASSERT_TRUE(add(pcm(24000)).ok());  // a second and a half: a partial starts
  // The old recogniser must be running before its session is replaced; otherwise the test would
  // not cover stopping it.
  for (int i = 0; i < 1000 && calls(bin).empty(); ++i) runtime::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(calls(bin).size(), 1u);
  ASSERT_TRUE(invoke("sherpa_start_session").ok());
  ASSERT_TRUE(add(pcm(16000)).ok());
  ASSERT_TRUE(session_info()->partial_running);

  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& event : shell_->events_named("sherpa_partial")) out.push_back(event.payload.at("text").get<std::string>());
    return out;
  };
  const std::string newer = "heard 16000 samples at 16000";
  for (int i = 0; i < 2000; ++i) {
    // The mark is read before the texts, and this order matters. The text is sent before the mark
    // is cleared, so a cleared mark means the text is already there for texts() to find. Read the
    // other way round, both could change in between and the assertion would fail without cause.
    const bool running = session_info() && session_info()->partial_running;
    auto seen = texts();
    if (std::find(seen.begin(), seen.end(), newer) != seen.end()) break;
    ASSERT_TRUE(running) << "the newer session's partial mark was cleared before its text came";
    runtime::sleep_for(std::chrono::milliseconds(10));
  }
  // The list must hold exactly one entry, so a text from the old session fails the test even if
  // the newer one arrived too.
  EXPECT_EQ(texts(), std::vector<std::string>{newer}) << "the replaced session's partial text reached the page";
}

TEST_F(SessionTest, LiteTierUsesTheParaformerArgumentAndPlainLines) {
  fs::path bin = ready("lite");
  ASSERT_TRUE(invoke("sherpa_start_session").ok());
  ASSERT_TRUE(add(pcm(10)).ok());
  auto text = invoke("sherpa_stop_session");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text.value(), "heard 10 samples at 16000");
  EXPECT_TRUE(calls(bin)[0]["argv"][1].get<std::string>().starts_with("--paraformer="));
}

TEST_F(SessionTest, StreamingTiersAreRefusedAtRecognition) {
  ready("streaming");
  // Starting and adding audio are accepted for this tier; the refusal comes when the stop tries to
  // recognise.
  ASSERT_TRUE(invoke("sherpa_start_session").ok());
  ASSERT_TRUE(add(pcm(10)).ok());
  auto refused = invoke("sherpa_stop_session");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Streaming Sherpa tiers are not supported in this build yet. Use the standard tier.");
}

TEST(SherpaOutput, TranscriptIsPickedByTheOutputRules) {
  struct Case {
    const char* tier;
    const char* output;
    const char* expected;  // null: the empty-transcript failure
  };
  // Log lines such as Started, Done and num_threads are passed over for both tiers. Lite takes
  // plain lines and does not unpack JSON: in the second case the last line wins as it stands.
  // Standard prefers the text of a JSON line, even over a plain line after it, but falls back to
  // plain words when that text is empty once its tags are removed. A line starting a broken JSON
  // object is not taken as words.
  const Case cases[] = {
      {"lite", "Started\nhello there\nDone in 0.2 s\n", "hello there"},
      {"lite", "first\r\n{\"text\":\"json ignored\"}\n", "{\"text\":\"json ignored\"}"},
      {"standard", "{\"text\":\"<|zh|><|HAPPY|>\"}\nplain words\n", "plain words"},
      {"standard", "num_threads: 2\n{\"text\":\" <|en|>two   words \"}\nlater plain\n", "two words"},
      {"standard", "not json {\n{broken\n", "not json {"},
      {"standard", "Started\nDone\nnum_threads 1\n\n", nullptr},
      {"standard", "", nullptr},
  };
  for (const auto& c : cases) {
    auto text = voice::sherpa::parse_recognizer_output(c.output, c.tier);
    if (c.expected == nullptr) {
      ASSERT_FALSE(text.ok()) << c.output;
      EXPECT_EQ(text.error(), "Sherpa returned empty transcript");
    } else {
      ASSERT_TRUE(text.ok()) << c.output;
      EXPECT_EQ(text.value(), c.expected) << c.output;
    }
  }
}

TEST(SherpaOutput, CleaningRemovesTagsAndFoldsWhitespace) {
  // Just the <|...|> form counts as a tag, so "<b>" stays. An unclosed "<|" drops the rest of the
  // text, the ideographic space U+3000 folds like other whitespace, and spaces left at the ends
  // are trimmed.
  const std::pair<const char*, const char*> cases[] = {
      {"<|zh|><|NEUTRAL|><|Speech|>你好   世界", "你好 世界"},
      {"a <b> c", "a <b> c"},
      {"keep <|unclosed tag", "keep"},
      {"x\u3000y\t\nz", "x y z"},
      {"<|a|>", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(voice::sherpa::clean_transcript(input), expected) << input;
}

TEST(SherpaWav, HeaderDescribesMonoSixteenBitPcm) {
  std::string wav = voice::sherpa::encode_wav({1, -2}, 22050);
  // A 44-byte header plus two samples of two bytes. The sizes below follow from that: the RIFF
  // field leaves out its first 8 bytes (48 - 8 = 40), and the byte rate is 22050 * 2 = 44100.
  ASSERT_EQ(wav.size(), 48u);
  auto u32 = [&](size_t at) {
    // WAV numbers are stored low byte first.
    return uint32_t(uint8_t(wav[at])) | uint32_t(uint8_t(wav[at + 1])) << 8 | uint32_t(uint8_t(wav[at + 2])) << 16 |
           uint32_t(uint8_t(wav[at + 3])) << 24;
  };
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(u32(4), 40u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(24), 22050u);
  EXPECT_EQ(u32(28), 44100u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32(40), 4u);
  // The explicit length is needed because the literal contains a zero byte, which would otherwise
  // end the string after one byte. The sample -2 is 0xFFFE, stored as fe ff.
  EXPECT_EQ(wav.substr(44), std::string("\x01\x00\xfe\xff", 4));
}

}  // namespace
