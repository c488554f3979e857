// The stdio client: starting a server, the JSON-RPC line exchange with a
// deadline on every wait, the standard-error drain, and stopping.
#include "mcp/stdio_client.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "app/app_config.h"
#include "i18n/catalogue.h"
#include "mcp/launch_paths.h"
#include "platform/launch_folder.h"
#include "platform/os_error.h"
#include "platform/text.h"

namespace mcp {

// Runs an MCP server as a child process and talks to it in JSON-RPC, one message a line over its
// pipes. spawn_server starts the child and a thread that drains standard error into a shared
// capture; initialize must come next, then request may be called for each exchange. A request
// writes its line, then reads lines until one carries its id, a limit is passed or the deadline is
// reached. Failures add the captured standard error to their text. stop ends the process and the
// thread, and the client's destructor calls it too.
struct StderrCapture {
  std::mutex mutex;
  std::string text;
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};

  void append_line(std::string_view line) {
    std::lock_guard lock(mutex);
    // The size is tested before the append, so the line that crosses the limit is kept whole and
    // only later ones are dropped. full() uses the same test.
    if (text.size() > kStderrCaptureBytes) return;
    text += text::to_valid_utf8(line);
    text += '\n';
  }
  bool full() {
    std::lock_guard lock(mutex);
    return text.size() > kStderrCaptureBytes;
  }
  std::string snapshot() {
    std::lock_guard lock(mutex);
    return text;
  }
};

namespace {

using SteadyClock = std::chrono::steady_clock;

// -1 stands for no override; 0 is a real override that makes waits end at once.
std::atomic<int64_t> g_timeout_override_ms{-1};
std::mutex g_limits_mutex;
std::optional<ReadLimits> g_test_limits;

// Bounds how long the drain thread takes to see the stop flag, and so how long stop() waits to
// join it.
constexpr std::chrono::milliseconds kDrainPoll{50};
constexpr std::chrono::milliseconds kGracePoll{10};

// Milliseconds to give poll, from 0 to 60000. The cap means a poll may return 0 before the
// deadline: with 90 seconds left it waits 60, so callers look at the clock again before they
// report a time-out.
int remaining_ms(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left, 60'000));
}

// If the flags can't be read the descriptor stays as it was; no error is reported.
void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Lines of standard error go into the capture until it is full; later ones
// are read and dropped so the server never blocks on a full pipe. A line
// longer than the capture is cut where the capture fills, so a server that
// never writes a line end cannot grow the buffer without bound.
void drain_stderr(process::UniqueFd fd, std::shared_ptr<StderrCapture> capture) {
  std::string pending;
  char buffer[kReadChunkBytes];
  while (!capture->stop.load()) {
    pollfd watch{fd.get(), POLLIN, 0};
    int ready = ::poll(&watch, 1, static_cast<int>(kDrainPoll.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    // Nothing came within the poll interval; going round again is what rereads the stop flag.
    if (ready == 0) continue;
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    // The bytes were already read, which keeps the pipe empty; only the storing is skipped.
    if (capture->full()) continue;
    pending.append(buffer, static_cast<size_t>(n));
    size_t newline;
    // One read may hold several lines or part of one. Whole lines go to the capture without "\n"
    // or "\r\n", and the remainder stays in pending for the next read.
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string_view line(pending.data(), newline);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      capture->append_line(line);
      pending.erase(0, newline + 1);
    }
    if (pending.size() > kStderrCaptureBytes) {
      capture->append_line(pending);
      pending.clear();
    }
  }
  // Last words without a line end are kept when the stream ended by itself, but not when stop()
  // asked the thread to finish.
  if (!pending.empty() && !capture->stop.load()) capture->append_line(pending);
  // Set after the last append, so closed_stdout, once it sees this, takes a complete snapshot.
  capture->ended.store(true);
}

// End means that the stream is closed and everything buffered has been handed out. Failures of the
// system calls and overlong lines travel as errors instead.
enum class LineRead { Line, End, TimedOut };

Error line_too_long(size_t limit, bool is_zh) {
  return fail(pick_text(is_zh, "MCP server wrote a line longer than " + text::bound_text(limit) + " to stdout; it was not read.",
                        "MCP 服务向 stdout 写入的单行超过 " + text::bound_text(limit) + "，未读取。"));
}

// Takes the next line of standard output (without its line end), waiting no
// later than `deadline`. A last line without a line end still counts.
Result<LineRead> read_line(McpClient& client, SteadyClock::time_point deadline, std::string& line, size_t max_line,
                           bool is_zh) {
  char buffer[kReadChunkBytes];
  for (;;) {
    // The buffer is asked before the pipe: one read can bring several lines, and polling first
    // could wait for output that has already arrived.
    const OutputLines::Take taken = client.stdout_lines.take(max_line, line);
    if (taken == OutputLines::Take::Line) return LineRead::Line;
    if (taken == OutputLines::Take::TooLong) return line_too_long(max_line, is_zh);
    // The descriptor is closed at end of file below, so an invalid one means no more bytes will
    // come. What is left without a line end is given once as a line, and the next call gives End.
    if (!client.stdout_fd.valid()) {
      std::optional<std::string> rest = client.stdout_lines.take_rest();
      if (!rest) return LineRead::End;
      line = std::move(*rest);
      return LineRead::Line;
    }
    pollfd watch{client.stdout_fd.get(), POLLIN, 0};
    int ready = ::poll(&watch, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return oserr::error(errno);
    if (ready == 0) {
      // poll can return 0 early because of the cap and the rounding in remaining_ms, so the clock
      // decides.
      if (SteadyClock::now() >= deadline) return LineRead::TimedOut;
      continue;
    }
    ssize_t n = ::read(client.stdout_fd.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return oserr::error(errno);
    if (n == 0) {
      // Going round again hands out what is still buffered before the end is reported.
      client.stdout_fd.reset();
      continue;
    }
    client.stdout_lines.append(std::string_view(buffer, static_cast<size_t>(n)));
  }
}

// Empty when the server wrote nothing but blanks, so messages do not end in a bare "stderr:"
// heading.
std::string stderr_suffix(const McpClient& client) {
  std::string captured = stderr_snapshot(client);
  if (text::is_blank(captured)) return {};
  return "\nstderr:\n" + truncate_text(captured);
}

std::string start_note_suffix(const McpClient& client) {
  return client.start_note ? "\n" + *client.start_note : std::string();
}

Error timed_out(const McpClient& client, bool is_zh) {
  return fail(pick_text(is_zh, "MCP server timed out.", "MCP 服务响应超时。") + stderr_suffix(client) +
              start_note_suffix(client));
}

// An exit code of 1 gives "exit status: 1". Signal 9 gives "signal: 9 (SIGKILL)": sigabbrev_np
// returns the name without "SIG", and null for a number it does not know, which leaves the number
// alone.
std::string describe_exit(const process::ExitStatus& status) {
  if (status.code) return "exit status: " + std::to_string(*status.code);
  if (status.signal) {
    const char* name = ::sigabbrev_np(*status.signal);
    std::string text = "signal: " + std::to_string(*status.signal);
    if (name != nullptr) text += std::string(" (SIG") + name + ")";
    return text;
  }
  return "exit status: unknown";
}

// Standard output has ended: the server is exiting or gone. A short wait lets
// its exit status and its last words on standard error reach the text.
Error closed_stdout(McpClient& client, bool is_zh) {
  auto deadline = SteadyClock::now() + kExitGrace;
  std::optional<process::ExitStatus> exit;
  for (;;) {
    auto status = client.child->try_wait();
    if (status.ok() && status.value()) exit = *status.value();
    bool drained = !client.capture || client.capture->ended.load();
    // Ends early only when both the exit status and the whole of standard error are in. A failed
    // try_wait also ends the wait, and the message then goes out without a status unless one was
    // seen before.
    if ((exit && drained) || !status.ok() || SteadyClock::now() >= deadline) break;
    std::this_thread::sleep_for(kGracePoll);
  }
  std::string message = pick_text(is_zh, "MCP server closed stdout before responding.", "MCP 服务在响应前关闭了 stdout。");
  if (exit) message += "\nstatus: " + describe_exit(*exit);
  return fail(message + stderr_suffix(client) + start_note_suffix(client));
}

// A request the server sends the client: a method and an id, no answer
// members.
bool is_request_from_server(const json& message) {
  if (!message.is_object() || !message.contains("id") || message.contains("result") || message.contains("error")) {
    return false;
  }
  auto method = message.find("method");
  return method != message.end() && method->is_string();
}

// The client's answer to a request of the server's. The client declares
// the roots capability and names no roots of its own: an empty list tells a
// server to keep the folders its own arguments gave it.
json answer_for_server(const json& request) {
  json answer = json::object();
  // Both members are read with at(), which throws when one is missing, so call this only after
  // is_request_from_server has accepted the message. The id is sent back as it came, number or
  // text.
  answer["id"] = request.at("id");
  answer["jsonrpc"] = "2.0";
  const std::string method = request.at("method").get<std::string>();
  if (method == "roots/list") {
    answer["result"] = {{"roots", json::array()}};
  } else if (method == "ping") {
    answer["result"] = json::object();
  } else {
    // Unknown methods are answered too, so that the server is not left waiting.
    answer["error"] = {{"code", -32601}, {"message", "Method not found: " + method}};
  }
  return answer;
}

// Only an integer id counts: a message with the text "3" does not answer request 3. Notifications
// have no id and are turned down here as well.
bool is_answer_to(const json& message, uint64_t id) {
  if (!message.is_object()) return false;
  auto member = message.find("id");
  if (member == message.end() || !member->is_number_integer()) return false;
  auto value = jsonx::as_uint64(*member);
  return value && *value == id;
}

// Writes every byte or fails. The pipe is non-blocking, so when it is full this polls until the
// server reads some or client.timeout has passed since the call. A time-out may leave part of a
// line written.
Status write_all(McpClient& client, std::string_view bytes, bool is_zh) {
  auto& fd = client.child->stdin_pipe();
  // A closed pipe is reported like a write to one whose reader has gone.
  if (!fd.valid()) return oserr::error(EPIPE);
  auto deadline = SteadyClock::now() + client.timeout;
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return oserr::error(errno);
    pollfd watch{fd.get(), POLLOUT, 0};
    int ready = ::poll(&watch, 1, remaining_ms(deadline));
    if (ready < 0 && errno != EINTR) return oserr::error(errno);
    if (ready == 0 && SteadyClock::now() >= deadline) return timed_out(client, is_zh);
  }
  return {};
}

// One item that is not a string fails the whole list: `["-m", 3]` is an error, not "-m" alone.
Result<std::vector<std::string>> read_arguments(std::string_view args_json) {
  json value = TRY(jsonx::parse(args_json));
  if (!value.is_array()) return jsonx::invalid_type(value, "a sequence");
  std::vector<std::string> arguments;
  for (const auto& item : value) {
    if (!item.is_string()) return jsonx::invalid_type(item, "a string");
    arguments.push_back(item.get<std::string>());
  }
  return arguments;
}

// Each variable gets a value here; the optional in the type is never left empty. A number or null
// as a value fails the whole map.
Result<std::vector<std::pair<std::string, std::optional<std::string>>>> read_environment(std::string_view env_json) {
  json value = TRY(jsonx::parse(env_json));
  if (!value.is_object()) return jsonx::invalid_type(value, "a map");
  std::vector<std::pair<std::string, std::optional<std::string>>> variables;
  for (const auto& [key, item] : value.items()) {
    if (!item.is_string()) return jsonx::invalid_type(item, "a string");
    variables.emplace_back(key, item.get<std::string>());
  }
  return variables;
}

json initialize_params() {
  AppConfig config = app_config::load();
  json params = json::object();
  params["capabilities"] = {{"roots", {{"listChanged", false}}}};
  params["clientInfo"] = {{"name", config.appName}, {"version", config.version}};
  params["protocolVersion"] = std::string(kProtocolVersion);
  return params;
}

// The order matters: the process is killed and reaped first, then its group is ended, then the
// drain thread is told to stop and joined. The checks on reaped and joinable let this run twice on
// one client, as it does when shutdown is followed by the destructor.
void stop(McpClient& client) {
  if (client.child && client.child->pid() > 0 && !client.child->reaped()) {
    (void)client.child->kill();
    client.child->stdin_pipe().reset();
    (void)client.child->wait();
  }
  // Also ends what a server that exited by itself left in its group.
  client.keeper.end();
  if (client.child) client.child->close_pipes();
  // Must come before the join: a process that still holds the write end would keep the stream from
  // ending, and the thread would go on polling.
  if (client.capture) client.capture->stop.store(true);
  if (client.drain.joinable()) client.drain.join();
  // spawn_server moved this descriptor out of the child, so it is closed here by itself.
  client.stdout_fd.reset();
  client.stdout_lines.clear();
}

// Where a runner was started and how to name a project's own program
// instead: a failure there (a package installed only in the project, a
// module found only there, a relative PYTHONPATH) names neither otherwise.
std::string runner_note(bool is_zh) {
  std::error_code error;
  // The error_code form does not throw; a folder that can't be read shows as "?".
  const std::filesystem::path here = std::filesystem::current_path(error);
  const auto launch = launch_folder::get();
  std::string note = i18n::format_with_text(is_zh, "mcp.runnerStartedIn", "folder", error ? "?" : here.string());
  return i18n::replace_placeholder(note, "{launch}", launch ? launch->string() : "?");
}

}  // namespace

// Read when a server is spawned and stored in its client, so a later override does not change
// clients already running.
std::chrono::milliseconds request_timeout() {
  int64_t override_ms = g_timeout_override_ms.load();
  if (override_ms >= 0) return std::chrono::milliseconds(override_ms);
  return kRequestTimeout;
}

void set_request_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout) {
  g_timeout_override_ms.store(timeout ? timeout->count() : -1);
}

ReadLimits read_limits() {
  std::lock_guard lock(g_limits_mutex);
  // Without a test override these are the defaults of ReadLimits.
  return g_test_limits.value_or(ReadLimits{});
}

void set_read_limits_for_testing(std::optional<ReadLimits> limits) {
  std::lock_guard lock(g_limits_mutex);
  g_test_limits = limits;
}

McpClient::~McpClient() { stop(*this); }

std::string pick_text(bool is_zh, std::string_view en, std::string_view zh) {
  return std::string(is_zh ? zh : en);
}

// The limit counts characters, not bytes, so no multi-byte character is split. The marker comes on
// top of the limit.
std::string truncate_text(std::string_view text) {
  if (text::char_count(text) <= kMaxTextChars) return std::string(text);
  return text::take_chars(text, kMaxTextChars) + std::string(kTruncatedMarker);
}

std::string stderr_snapshot(const McpClient& client) {
  if (!client.capture) return {};
  return client.capture->snapshot();
}

// Gives a running client whose handshake is still to be done by initialize. Everything that can be
// checked without a process is checked first; from the moment the client holds the child, an early
// return destroys the client, which stops the child.
Result<McpClient> spawn_server(const McpServer& server, bool is_zh) {
  if (server.transport != "stdio") {
    return fail(pick_text(is_zh, "Only stdio MCP servers are supported.", "当前仅支持 stdio MCP 服务"));
  }
  auto arguments = TRY(read_arguments(server.args_json));
  const LaunchPlan plan = plan_launch(server.command, arguments);
  std::string prefix = is_zh ? "启动 MCP 服务 " + server.name + " 失败："
                             : "Failed to start MCP server " + server.name + ": ";
  // Said before anything starts: the system's "No such file or directory"
  // names neither what was looked for nor where.
  if (!plan.program) {
    const char* key = plan.bare_name ? "mcp.programNotOnPath" : "mcp.programNotFoundAt";
    return fail(prefix + i18n::format_with_text(is_zh, key, "program", plan.looked_for));
  }
  if (plan.script && !std::filesystem::exists(*plan.script)) {
    return fail(prefix + i18n::format_with_text(is_zh, "mcp.scriptNotFound", "path", plan.script->string()));
  }
  process::Command command;
  command.argv = plan.argv;
  // A failure here comes back as the reader's own text, without the prefix that names the server.
  command.env = TRY(read_environment(server.env_json));
  if (plan.cwd) {
    command.cwd = plan.cwd;
    // Programs that read PWD rather than their real folder agree with it.
    command.env.insert(command.env.begin(), {"PWD", plan.cwd->string()});
  }

  auto started = process::Child::start(command, {process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Pipe});
  if (!started.ok()) return fail(prefix + started.error());
  McpClient client;
  client.server_name = server.name;
  // The client takes the child before the keeper is started, so that a keeper failure still kills
  // and reaps it.
  client.child.emplace(std::move(started).value());
  auto keeper = group_keeper::Keeper::start(client.child->pid());
  if (!keeper.ok()) return fail(prefix + keeper.error());
  client.keeper = std::move(keeper).value();
  if (plan.runner) client.start_note = runner_note(is_zh);
  client.timeout = request_timeout();
  // The client owns this end itself, so read_line can close it at end of file and use its validity
  // as the sign of that.
  client.stdout_fd = std::move(client.child->stdout_pipe());
  // Without this a server that stops reading would block write once the pipe is full, and the
  // deadline in write_all would not be reached.
  set_nonblocking(client.child->stdin_pipe().get());
  client.capture = std::make_shared<StderrCapture>();
  // The thread owns the descriptor and shares the capture, and keeps no reference to the client,
  // which is moved when it is returned.
  client.drain = std::thread(drain_stderr, std::move(client.child->stderr_pipe()), client.capture);
  client.next_id = 1;
  return client;
}

// Line ends inside strings are escaped by JSON, so the one added here is the only one and marks
// the end of the message.
Status write_message(McpClient& client, const json& message, bool is_zh) {
  std::string line = jsonx::dump(jsonx::sorted(message));
  line += '\n';
  return write_all(client, line, is_zh);
}

// Ids count up from 1 for each client. If request 1 times out and its answer arrives during
// request 2, the id does not match and the line is skipped.
Result<json> request(McpClient& client, std::string_view method, const json& params, bool is_zh) {
  const uint64_t id = client.next_id++;
  json message = json::object();
  message["id"] = id;
  message["jsonrpc"] = "2.0";
  message["method"] = std::string(method);
  message["params"] = params;
  TRY(write_message(client, message, is_zh));

  // Begins after the write, which has a time-out of its own, so the whole call can last longer
  // than client.timeout.
  const auto deadline = SteadyClock::now() + client.timeout;
  const ReadLimits limits = read_limits();
  uint64_t read_bytes = 0;
  std::string line;
  for (;;) {
    // read_line can return buffered lines without looking at the clock, so a server that keeps
    // writing other messages is stopped here.
    if (SteadyClock::now() > deadline) return timed_out(client, is_zh);
    LineRead read = TRY(read_line(client, deadline, line, limits.line_bytes, is_zh));
    if (read == LineRead::TimedOut) return timed_out(client, is_zh);
    if (read == LineRead::End) return closed_stdout(client, is_zh);
    // Counts every line, with 1 for its line end, including blank lines and notifications: lines
    // of 10 and 20 bytes add up to 32. The total is for this request alone.
    read_bytes += line.size() + 1;
    if (read_bytes > limits.answer_bytes) {
      return fail(pick_text(is_zh,
                            "MCP server wrote more than " + text::bound_text(limits.answer_bytes) + " to stdout without answering.",
                            "MCP 服务向 stdout 写入超过 " + text::bound_text(limits.answer_bytes) + " 仍未给出响应。"));
    }
    if (text::is_blank(line)) continue;
    auto parsed = jsonx::parse(line);
    if (!parsed.ok()) {
      return fail(pick_text(is_zh, "MCP server wrote invalid JSON-RPC to stdout", "MCP 服务向 stdout 输出了无效 JSON-RPC") +
                  ": " + parsed.error());
    }
    const json& answer = parsed.value();
    if (is_request_from_server(answer)) {
      // A server that waits for this answer would otherwise hold its own
      // until the time-out.
      TRY(write_message(client, answer_for_server(answer), is_zh));
      continue;
    }
    // Notifications and answers to other requests are passed over, and the wait goes on under the
    // same deadline.
    if (!is_answer_to(answer, id)) continue;
    // The error is looked for first, so it wins if an answer holds both members. An answer with
    // neither counts as an empty result.
    if (auto error = answer.find("error"); error != answer.end()) {
      return fail("MCP error: " + truncate_text(jsonx::dump(jsonx::sorted(*error))));
    }
    auto result = answer.find("result");
    return result == answer.end() ? json::object() : *result;
  }
}

// The server's answer is waited for but its content is not used; only a failure matters. The
// notification has no id, so nothing is read after it.
Status initialize(McpClient& client, bool is_zh) {
  TRY(request(client, "initialize", initialize_params(), is_zh));
  json notification = json::object();
  notification["jsonrpc"] = "2.0";
  notification["method"] = "notifications/initialized";
  notification["params"] = json::object();
  return write_message(client, notification, is_zh);
}

// Joins the content items with a blank line between them: texts "a" and "b" give "a\n\nb". An item
// without text becomes the JSON of its resource, or of the whole item. When content is missing,
// empty or no array, the whole result is given as JSON.
std::string tool_result_text(const json& result) {
  const json* content = nullptr;
  if (result.is_object()) {
    auto member = result.find("content");
    if (member != result.end() && member->is_array() && !member->empty()) content = &*member;
  }
  if (content == nullptr) return truncate_text(jsonx::dump(jsonx::sorted(result)));
  std::string joined;
  bool first = true;
  for (const auto& item : *content) {
    if (!first) joined += "\n\n";
    first = false;
    if (auto text = jsonx::get_string(item, "text")) {
      joined += *text;
    } else if (item.is_object() && item.contains("resource")) {
      joined += jsonx::dump(jsonx::sorted(item.at("resource")));
    } else {
      joined += jsonx::dump(jsonx::sorted(item));
    }
  }
  return truncate_text(joined);
}

// Moving into a local ends the server before this returns, whatever the lifetime of the caller's
// variable.
void shutdown(McpClient&& client) {
  McpClient owned = std::move(client);
  stop(owned);
}

}  // namespace mcp
