// What the streamed completion adds between the provider and the page:
// the time from a piece's bytes reaching the line reader to its chat_delta
// being handed to the shell, and how many deltas per second a long answer
// from an instantly answering provider turns into.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>

#include "app/app_state.h"
#include "chat/chat_delta.h"
#include "chat/stream.h"
#include "db/database.h"
#include "fakes/fake_provider.h"
#include "platform/http_client.h"
#include "platform/ids.h"
#include "platform/shell.h"

namespace {

/// A shell that does what the real one must do with each event before it
/// leaves the process: write the payload out as text.
class SerializingShell : public Shell {
 public:
  void emit(const std::string& event, const json& payload) override {
    last_ = event + jsonx::dump(payload);
    events_.fetch_add(1, std::memory_order_relaxed);
  }
  void post_to_main(std::function<void()> task) override { task(); }
  bool window_exists(const std::string&) override { return true; }
  bool window_visible(const std::string&) override { return true; }
  void show_window(const std::string&) override {}
  void focus_window(const std::string&) override {}
  void listen(const std::string&, std::function<void(const json&)>) override {}
  std::vector<std::string> pick_files(const FileDialogRequest&) override { return {}; }
  std::optional<std::string> pick_folder(const FileDialogRequest&) override { return std::nullopt; }
  std::optional<std::string> pick_save_path(const FileDialogRequest&) override { return std::nullopt; }

  size_t events() const { return events_.load(); }

 private:
  std::string last_;
  std::atomic<size_t> events_{0};
};

std::string piece_line(std::string_view content) {
  return R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":)" +
         jsonx::dump(json(content)) + "}}]}\n\n";
}

/// One piece's line arriving in one read, through the reader to the shell.
void BM_FirstByteToDelta(benchmark::State& state) {
  SerializingShell shell;
  chat::stream::SseLineReader reader(false, {[]() -> Result<bool> { return false; },
                                             [&shell](const std::string& piece) {
                                               chat::emit_delta(shell, "request_bench", "session_bench", piece,
                                                                false, std::nullopt, true);
                                             }});
  const std::string line = piece_line("Hello, 世界");
  for (auto _ : state) {
    auto outcome = reader.feed(line);
    benchmark::DoNotOptimize(outcome);
  }
  state.counters["events"] = static_cast<double>(shell.events());
}
BENCHMARK(BM_FirstByteToDelta);

/// A whole answer of `range(0)` pieces from the fake provider over loopback.
void BM_LongAnswerThroughput(benchmark::State& state) {
  const auto scratch = std::filesystem::temp_directory_path() / ids::new_prefixed_id("veltrin_bench");
  std::filesystem::create_directories(scratch);
  AppState app_state;
  auto connection = db::open_database(scratch / "veltrin.db");
  auto client = http::Client::create();
  if (!connection.ok() || !client.ok()) {
    state.SkipWithError("set-up failed");
    return;
  }
  *app_state.db.lock().value() = connection.take_value();
  app_state.http_client = client.value();

  std::vector<std::string> pieces;
  for (int64_t i = 0; i < state.range(0); ++i) {
    pieces.push_back(R"({"choices":[{"delta":{"content":"word )" + std::to_string(i) + R"( "}}]})");
  }
  pieces.push_back("[DONE]");
  fakes::FakeProvider provider;
  provider.on("POST", "/v1/chat/completions", fakes::ScriptedResponse::sse(pieces));
  ModelSettings settings{std::nullopt, std::nullopt, provider.base_url(), "k", "m", 0.7};
  const json messages = json::array({{{"role", "user"}, {"content", "Tell me a long story"}}});

  SerializingShell shell;
  int64_t deltas = 0;
  for (auto _ : state) {
    size_t before = shell.events();
    chat::stream::StreamCall call{shell, app_state, *client.value(), "request_bench", "session_bench", nullptr,
                                  false};
    auto answer = chat::stream::stream_chat_completion(call, settings, messages);
    if (!answer.ok()) {
      state.SkipWithError(answer.error().c_str());
      break;
    }
    deltas += static_cast<int64_t>(shell.events() - before);
  }
  state.counters["deltas_per_second"] = benchmark::Counter(static_cast<double>(deltas), benchmark::Counter::kIsRate);
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
}
BENCHMARK(BM_LongAnswerThroughput)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
