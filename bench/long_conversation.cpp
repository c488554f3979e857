// A long conversation through the real dispatcher against a provider that
// answers at once (bench/long_conversation_provider.mjs, in its own process):
//   before   time from invoking "send_message" to the streamed completion
//            request reaching the provider
//   after    time from the reply's last streamed byte (its done delta) to
//            the answer written out as the text the window hands to the page
//   answer   size of that text (the session's whole message list)
//   rss      the process's resident memory every 100 turns
// One session grows by two messages a turn; the figures are medians and 90th
// percentiles over windows of turns around the message counts printed.
//
// Run a release build: bench_long_conversation [turns] (default 1000). The
// provider script is found next to this source (BENCH_PROVIDER_SCRIPT
// overrides it); node must be on PATH.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "db/database.h"
#include "logs/log.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "platform/ids.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "skills/builtin_sync.h"
#include "startup/register_commands.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double ms_between(int64_t from_ns, int64_t to_ns) { return static_cast<double>(to_ns - from_ns) / 1e6; }

/// A shell that does what the window does with each event before it leaves
/// the process (write the payload out), and notes when a request's done
/// delta went out: the moment the last streamed byte was read.
class TimingShell : public Shell {
 public:
  void emit(const std::string& event, const json& payload) override {
    std::string text = jsonx::dump(payload);
    if (event != "chat_delta" || payload.value("done", false) != true) return;
    std::lock_guard lock(mutex_);
    done_at_[payload.value("requestId", "")] = now_ns();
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

  int64_t take_done_at(const std::string& request_id) {
    std::lock_guard lock(mutex_);
    auto found = done_at_.find(request_id);
    if (found == done_at_.end()) return 0;
    int64_t at = found->second;
    done_at_.erase(found);
    return at;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int64_t> done_at_;
};

/// The provider process and the arrival times it reports.
class Provider {
 public:
  static std::unique_ptr<Provider> start(const fs::path& script) {
    auto child = process::Child::start(process::Command({"node", script.string()}),
                                       {process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Inherit});
    if (!child.ok()) {
      std::fprintf(stderr, "cannot start node: %s\n", child.error().c_str());
      return nullptr;
    }
    auto provider = std::unique_ptr<Provider>(new Provider(child.take_value()));
    std::string first = provider->line();
    if (first.rfind("port ", 0) != 0) {
      std::fprintf(stderr, "the provider did not start: %s\n", first.c_str());
      return nullptr;
    }
    provider->port_ = std::stoi(first.substr(5));
    return provider;
  }

  int port() const { return port_; }

  /// The arrival time of the next streamed request (summary requests of the
  /// background compression are skipped).
  int64_t next_stream_arrival() {
    for (;;) {
      std::string next = line();
      if (next.empty()) return 0;
      if (next.rfind("stream ", 0) == 0) return std::stoll(next.substr(7));
      if (next.rfind("complete ", 0) == 0) ++summaries_;
    }
  }
  int summaries() const { return summaries_; }

 private:
  explicit Provider(process::Child child) : child_(std::move(child)) {
    out_ = fdopen(child_.stdout_pipe().release(), "r");
  }

  std::string line() {
    char buffer[256];
    if (out_ == nullptr || std::fgets(buffer, sizeof buffer, out_) == nullptr) return {};
    std::string text(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  process::Child child_;
  FILE* out_ = nullptr;
  int port_ = 0;
  int summaries_ = 0;
};

size_t rss_mb() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) / (1024 * 1024);
}

struct Turn {
  int messages_before = 0;  // in the session when the turn was sent
  double before_ms = 0;
  double after_ms = 0;
  size_t answer_bytes = 0;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

fs::path provider_script() {
  if (auto set = env::get("BENCH_PROVIDER_SCRIPT")) return *set;
  fs::path beside = fs::path(__FILE__).parent_path() / "long_conversation_provider.mjs";
  if (fs::exists(beside)) return beside;
  return fs::path("bench") / "long_conversation_provider.mjs";
}

}  // namespace

int main(int argc, char** argv) {
  const int turns = argc > 1 ? std::atoi(argv[1]) : 1000;
  const fs::path scratch = fs::temp_directory_path() / ids::new_prefixed_id("veltrin_bench_conversation");
  fs::create_directories(scratch);
  const fs::path db_file = scratch / "veltrin.db";

  auto provider = Provider::start(provider_script());
  if (!provider) return 1;

  auto opened = db::open_database(db_file);
  auto client = http::Client::create();
  if (!opened.ok() || !client.ok()) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  auto state = std::make_shared<AppState>();
  *state->db.lock().value() = opened.take_value();
  state->db_file = db_file;
  state->db_path = paths::display(db_file);
  state->data_dir_path = scratch;
  state->data_dir = paths::display(scratch);
  state->http_client = client.value();
  logs::set_log_path(db_file);  // every log line is stored, as in the program

  std::string session = ids::new_prefixed_id("session");
  {
    auto db = state->db.lock();
    const sqlite::Connection& connection = *db.value();
    bool ready = skills::sync_builtin_skills(connection).ok() &&
                 connection
                     .execute("UPDATE model_providers SET base_url = ?1, api_key = 'sk-bench', model = 'bench-model'",
                              "http://127.0.0.1:" + std::to_string(provider->port()) + "/v1")
                     .ok() &&
                 connection
                     .execute("INSERT INTO sessions (id, agent_id, title, created_at, updated_at) "
                              "SELECT ?1, id, 'Bench', 1, 1 FROM agents ORDER BY created_at, rowid LIMIT 1",
                              session)
                     .ok();
    if (!ready) {
      std::fprintf(stderr, "set-up failed\n");
      return 1;
    }
  }

  auto shell = std::make_shared<TimingShell>();
  app::AppHandle app(shell);
  app.manage(state);
  app::Dispatcher dispatcher(startup::build_command_table(), app);

  std::vector<Turn> done;
  std::vector<std::pair<int, size_t>> memory;
  std::fprintf(stderr, "turn messages rss_mb\n");
  for (int turn = 0; turn < turns; ++turn) {
    const std::string request_id = ids::new_prefixed_id("request");
    const json args = {{"sessionId", session},
                       {"content", "Tell me a little more about the harbour and the keeper's evening, part " +
                                       std::to_string(turn + 1) + ", in a calm tone with a few concrete details."},
                       {"requestId", request_id}};
    auto answered = std::make_shared<std::promise<std::pair<int64_t, size_t>>>();
    auto future = answered->get_future();
    const int64_t sent_at = now_ns();
    dispatcher.invoke("send_message", args, [answered](Result<json> answer) {
      // What the window does with an answer before the page gets it.
      std::string text = answer.ok() ? jsonx::dump(answer.value()) : std::string();
      if (!answer.ok()) std::fprintf(stderr, "send failed: %s\n", answer.error().c_str());
      answered->set_value({now_ns(), text.size()});
    });
    const auto [answered_at, bytes] = future.get();
    const int64_t arrived_at = provider->next_stream_arrival();
    const int64_t done_at = shell->take_done_at(request_id);
    if (bytes == 0 || arrived_at == 0 || done_at == 0) {
      std::fprintf(stderr, "turn %d did not complete\n", turn + 1);
      return 1;
    }
    done.push_back({turn * 2, ms_between(sent_at, arrived_at), ms_between(done_at, answered_at), bytes});
    if ((turn + 1) % 100 == 0 || turn == 0) {
      memory.emplace_back(turn + 1, rss_mb());
      std::fprintf(stderr, "%d %d %zu\n", turn + 1, (turn + 1) * 2, memory.back().second);
    }
  }

  std::printf("messages  before_ms(median p90)  after_ms(median p90)  answer_kb\n");
  for (int around : {0, 160, 1000, 2000}) {
    std::vector<double> before, after;
    size_t bytes = 0;
    for (const auto& t : done) {
      if (t.messages_before < around - 20 || t.messages_before > around + 20) continue;
      before.push_back(t.before_ms);
      after.push_back(t.after_ms);
      bytes = t.answer_bytes;
    }
    if (before.empty()) continue;
    std::printf("%8d  %8.2f %8.2f       %8.2f %8.2f     %8zu\n", around, percentile(before, 0.5),
                percentile(before, 0.9), percentile(after, 0.5), percentile(after, 0.9), bytes / 1024);
  }
  std::printf("rss_mb by turn:");
  for (const auto& [turn, mb] : memory) std::printf(" %d:%zu", turn, mb);
  std::printf("\nbackground summary requests: %d\n", provider->summaries());

  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  // Background compressions may still be running: end as the program does,
  // without tearing down what they use.
  std::fflush(nullptr);
  std::_Exit(0);
}
