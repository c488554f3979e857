// A long conversation through the real dispatcher against a provider that
// answers at once (bench/long_conversation_provider.mjs, in its own process):
//   before   time from invoking "send_message" to the streamed completion
//            request reaching the provider
//   after    time from the reply's last streamed byte (its done delta) to
//            the answer written out as the text the window hands to the page
//   answer   size of that text (the turn: the question and the reply)
//   rss      the process's resident memory after 1 and 50 turns and every
//            100 turns
// One session grows by two messages a turn; the figures are medians and 90th
// percentiles over windows of turns around the message counts printed.
//
// With --large N[,N...] it instead fills a session with N stored messages
// (half of them replies with the five run steps a reply stores) and sends a
// few more turns into it, while another thread keeps calling a small command
// that needs the shared database lock ("list_sessions"):
//   send     time from invoking "send_message" to its answer written out
//   wait     the longest any one of those small commands took meanwhile
//
// Run a release build: bench_long_conversation [turns] (default 1000), or
// bench_long_conversation --large 10000,100000 [turns per size] (default 5).
// The provider script is found next to this source (BENCH_PROVIDER_SCRIPT
// overrides it); node must be on PATH.
#include <malloc.h>
#include <sqlite3.h>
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
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "db/database.h"
#include "logs/log.h"
#include "platform/allocator.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "platform/ids.h"
#include "platform/json_writer.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "skills/builtin_sync.h"
#include "startup/register_commands.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::percentile;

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

// Where the resident memory is: what the allocator hands out now, what it
// holds freed and SQLite's own allocations.
std::string memory_breakdown() {
  const struct mallinfo2 heap = mallinfo2();
  char line[200];
  std::snprintf(line, sizeof line, "heap used %zu MB, held free %zu MB, mmapped %zu MB, sqlite %lld MB",
                (heap.uordblks) >> 20, heap.fordblks >> 20, heap.hblkhd >> 20,
                static_cast<long long>(sqlite3_memory_used() >> 20));
  return line;
}

struct Turn {
  int messages_before = 0;  // in the session when the turn was sent
  double before_ms = 0;
  double after_ms = 0;
  size_t answer_bytes = 0;
};

fs::path provider_script() {
  if (auto set = env::get("BENCH_PROVIDER_SCRIPT")) return *set;
  fs::path beside = fs::path(__FILE__).parent_path() / "long_conversation_provider.mjs";
  if (fs::exists(beside)) return beside;
  return fs::path("bench") / "long_conversation_provider.mjs";
}


/// A database with the fake provider as the active model and one session.
struct Bench {
  fs::path scratch;
  std::shared_ptr<AppState> state;
  std::string session;
};

std::optional<Bench> set_up(const Provider& provider) {
  Bench bench;
  bench.scratch = fs::temp_directory_path() / ids::new_prefixed_id("veltrin_bench_conversation");
  fs::create_directories(bench.scratch);
  const fs::path& scratch = bench.scratch;
  const fs::path db_file = scratch / "veltrin.db";
  auto opened = db::open_database(db_file);
  auto client = http::Client::create();
  if (!opened.ok() || !client.ok()) return std::nullopt;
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
                              "http://127.0.0.1:" + std::to_string(provider.port()) + "/v1")
                     .ok() &&
                 connection
                     .execute("INSERT INTO sessions (id, agent_id, title, created_at, updated_at) "
                              "SELECT ?1, id, 'Bench', 1, 1 FROM agents ORDER BY created_at, rowid LIMIT 1",
                              session)
                     .ok();
    if (!ready) return std::nullopt;
  }
  bench.state = std::move(state);
  bench.session = std::move(session);
  return bench;
}

/// Sends one turn and waits for its answer: the times of its provider request
/// and done delta, and the answer's size. False when it did not complete.
struct Sent {
  int64_t sent_at = 0;
  int64_t arrived_at = 0;
  int64_t done_at = 0;
  int64_t answered_at = 0;
  size_t bytes = 0;
};

bool send_turn(app::Dispatcher& dispatcher, Provider& provider, TimingShell& shell, const std::string& session,
               int turn, Sent& sent) {
  const std::string request_id = ids::new_prefixed_id("request");
  const json args = {{"sessionId", session},
                     {"content", "Tell me a little more about the harbour and the keeper's evening, part " +
                                     std::to_string(turn + 1) + ", in a calm tone with a few concrete details."},
                     {"requestId", request_id}};
  auto answered = std::make_shared<std::promise<std::pair<int64_t, size_t>>>();
  auto future = answered->get_future();
  sent.sent_at = now_ns();
  dispatcher.invoke("send_message", args, [answered](Result<json> answer) {
    // What the window does with an answer before the page gets it.
    if (!answer.ok()) {
      std::fprintf(stderr, "send failed: %s\n", answer.error().c_str());
      answered->set_value({now_ns(), 0});
      return;
    }
    const jsonx::WrittenText text(std::move(answer.value()));
    answered->set_value({now_ns(), text.view().size()});
  });
  std::tie(sent.answered_at, sent.bytes) = future.get();
  sent.arrived_at = provider.next_stream_arrival();
  sent.done_at = shell.take_done_at(request_id);
  return sent.bytes != 0 && sent.arrived_at != 0 && sent.done_at != 0;
}

/// Fills the session with `count` messages, alternately a question and a
/// reply of the provider's length, each reply with the five run steps a
/// reply stores, in one transaction.
bool fill_session(AppState& state, const std::string& session, int count) {
  const std::string question(110, 'q');
  const std::string reply(1170, 'r');
  auto db = state.db.lock();
  const sqlite::Connection& connection = *db.value();
  if (!connection.exec_batch("BEGIN").ok()) return false;
  for (int i = 0; i < count; ++i) {
    const bool is_reply = i % 2 == 1;
    const std::string id = ids::new_prefixed_id("message");
    const int64_t at = 1'000'000 + i;
    if (!connection
             .execute("INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                      id, session, is_reply ? "assistant" : "user", is_reply ? reply : question, at)
             .ok()) {
      return false;
    }
    if (!is_reply) continue;
    const std::string request = ids::new_prefixed_id("request");
    int sequence = 0;
    for (const char* phase : {"preparing", "prepare_context", "route_capabilities", "model_request", "responding"}) {
      if (!connection
               .execute("INSERT INTO message_run_steps (id, session_id, request_id, message_id, phase, label, detail, "
                        "status, started_at, finished_at, latency_ms, sequence, created_at, updated_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?5, '{\"history\":12}', 'done', ?6, ?6, 0, ?7, ?6, ?6)",
                        ids::new_prefixed_id("run_step"), session, request, id, phase, at, ++sequence)
               .ok()) {
        return false;
      }
    }
  }
  return connection.exec_batch("COMMIT").ok();
}

/// --large: send time and the longest wait of a small command beside it.
int run_large(Provider& provider, const std::vector<int>& sizes, int turns) {
  std::printf("messages  send_ms(median max)  small_command_wait_ms(max)  answer_kb\n");
  std::vector<fs::path> scratch_folders;
  for (int size : sizes) {
    auto bench = set_up(provider);
    if (!bench || !fill_session(*bench->state, bench->session, size)) {
      std::fprintf(stderr, "set-up failed\n");
      return 1;
    }
    auto shell = std::make_shared<TimingShell>();
    app::AppHandle app(shell);
    app.manage(bench->state);
    app::Dispatcher dispatcher(startup::build_command_table(), app);
    // One turn first, so both runs start from a warm process.
    Sent sent;
    if (!send_turn(dispatcher, provider, *shell, bench->session, 0, sent)) return 1;

    std::atomic<bool> stop{false};
    std::atomic<int64_t> longest_ns{0};
    std::thread prober([&] {
      while (!stop.load()) {
        const int64_t started = now_ns();
        dispatcher.invoke("list_sessions", json::object(), [](Result<json>) {});
        const int64_t took = now_ns() - started;
        if (took > longest_ns.load()) longest_ns.store(took);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    std::vector<double> send_ms;
    size_t bytes = 0;
    for (int turn = 1; turn <= turns; ++turn) {
      if (!send_turn(dispatcher, provider, *shell, bench->session, turn, sent)) return 1;
      send_ms.push_back(ms_between(sent.sent_at, sent.answered_at));
      bytes = sent.bytes;
    }
    stop = true;
    prober.join();
    std::printf("%8d  %8.1f %8.1f       %8.1f                     %8zu\n", size, percentile(send_ms, 0.5),
                percentile(send_ms, 1.0), static_cast<double>(longest_ns.load()) / 1e6, bytes / 1024);
    std::fflush(stdout);
    scratch_folders.push_back(bench->scratch);
  }
  // Only now: the log keeps writing into the first database.
  for (const auto& folder : scratch_folders) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  return 0;
}

std::vector<int> parse_sizes(const std::string& text) {
  std::vector<int> sizes;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    sizes.push_back(std::atoi(text.substr(pos, comma - pos).c_str()));
    pos = comma + 1;
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  allocator::map_large_blocks_apart();  // as the program does
  // The program keeps no count of SQLite's memory (its lock is one for the
  // whole process); this benchmark reports it, so it asks for the count
  // before SQLite starts, which the program's own setting then leaves be.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1);
  sqlite3_initialize();
  auto provider = Provider::start(provider_script());
  if (!provider) return 1;
  if (argc > 2 && std::string(argv[1]) == "--large") {
    const int code = run_large(*provider, parse_sizes(argv[2]), argc > 3 ? std::atoi(argv[3]) : 5);
    std::fflush(nullptr);
    std::_Exit(code);
  }
  const int turns = argc > 1 ? std::atoi(argv[1]) : 1000;
  auto bench = set_up(*provider);
  if (!bench) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  const fs::path& scratch = bench->scratch;
  const std::string& session = bench->session;

  auto shell = std::make_shared<TimingShell>();
  app::AppHandle app(shell);
  app.manage(bench->state);
  app::Dispatcher dispatcher(startup::build_command_table(), app);

  std::vector<Turn> done;
  std::vector<std::pair<int, size_t>> memory;
  std::vector<std::pair<int, std::string>> breakdowns;
  std::fprintf(stderr, "turn messages rss_mb\n");
  for (int turn = 0; turn < turns; ++turn) {
    Sent sent;
    if (!send_turn(dispatcher, *provider, *shell, session, turn, sent)) {
      std::fprintf(stderr, "turn %d did not complete\n", turn + 1);
      return 1;
    }
    done.push_back({turn * 2, ms_between(sent.sent_at, sent.arrived_at), ms_between(sent.done_at, sent.answered_at),
                    sent.bytes});
    if ((turn + 1) % 100 == 0 || turn == 0 || turn + 1 == 50) {
      memory.emplace_back(turn + 1, rss_mb());
      std::fprintf(stderr, "%d %d %zu\n", turn + 1, (turn + 1) * 2, memory.back().second);
      breakdowns.emplace_back(turn + 1, memory_breakdown());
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
  std::printf("\n");
  for (const auto& [turn, line] : breakdowns) std::printf("  turn %d: %s\n", turn, line.c_str());
  std::printf("background summary requests: %d\n", provider->summaries());

  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  // Background compressions may still be running: end as the program does,
  // without tearing down what they use.
  std::fflush(nullptr);
  std::_Exit(0);
}
