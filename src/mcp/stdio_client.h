// The stdio JSON-RPC 2.0 client for one MCP server child process. Every use
// is short-lived: spawn, initialize, exactly one request, shutdown. Messages
// are single lines of compact JSON with sorted keys.
//
// States of a client: started (spawn_server) -> initialised (initialize) ->
// one request answered or failed -> stopped (shutdown or destruction). After
// a successful spawn the owner always stops the client; a failed step never
// retries. Invariants: the child leads its own process group and stopping it
// kills that whole group; standard error is drained by a thread of the
// client from start to stop, so the server never blocks on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "mcp/output_lines.h"
#include "mcp/server_record.h"
#include "platform/group_keeper.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/result.h"

namespace mcp {

/// How long one request may wait for its answer after its line was written.
inline constexpr std::chrono::milliseconds kRequestTimeout{45'000};
/// The captured standard error stops growing once it holds more than this.
inline constexpr size_t kStderrCaptureBytes = 24'575;
/// Texts handed back from a server are cut to this many characters.
inline constexpr size_t kMaxTextChars = 24'576;
inline constexpr std::string_view kTruncatedMarker = "\n... (truncated)";
/// Bytes asked for per read of the server's standard output.
inline constexpr size_t kReadChunkBytes = 8192;
/// Longest line taken from a server's standard output. An answer is one
/// line, and a tool's answer may carry a file or an image as text, so the
/// bound is generous; what a caller keeps of it is cut far shorter.
inline constexpr size_t kMaxLineBytes = 64u << 20;
/// Most bytes of standard output read while waiting for one answer, lines
/// that are not the answer included.
inline constexpr uint64_t kMaxAnswerBytes = 256ull << 20;

/// The line and answer bounds in force: the constants unless a test set
/// others with set_read_limits_for_testing (nullopt restores them).
struct ReadLimits {
  size_t line_bytes = kMaxLineBytes;
  uint64_t answer_bytes = kMaxAnswerBytes;
};
ReadLimits read_limits();
void set_read_limits_for_testing(std::optional<ReadLimits> limits);
/// When standard output ends, how long to wait for the exit status and the
/// rest of standard error so the failure text can carry them.
inline constexpr std::chrono::milliseconds kExitGrace{500};

inline constexpr std::string_view kProtocolVersion = "2025-06-18";

/// The per-request time-out in force: kRequestTimeout unless a test set
/// another with set_request_timeout_for_testing (nullopt restores it).
std::chrono::milliseconds request_timeout();
void set_request_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout);

/// Standard error as captured by the drain thread; shared with it.
struct StderrCapture;

/// One running server. Movable, not copyable; destroying a client that is
/// still running stops it as shutdown does.
struct McpClient {
  McpClient() = default;
  McpClient(McpClient&&) noexcept = default;
  McpClient& operator=(McpClient&&) = delete;
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;
  ~McpClient();

  std::string server_name;
  std::optional<process::Child> child;  // set once started
  process::UniqueFd stdout_fd;
  OutputLines stdout_lines;  // read but not yet taken
  std::shared_ptr<StderrCapture> capture;
  std::thread drain;
  uint64_t next_id = 1;
  std::chrono::milliseconds timeout = kRequestTimeout;
  /// Kills the server's group once the program is gone, however it ends.
  group_keeper::Keeper keeper;
  /// For a server started in the program's own folder (a package runner,
  /// inline code, a module): where it started and how to name a project's
  /// own program instead, added to a failure that may come from that.
  std::optional<std::string> start_note;
};

/// Starts the server of `server`: transport must be "stdio", args_json an
/// array of texts, env_json an object of texts (values in clear: see
/// open_server_env). The environment is the program's own plus those
/// members; the server starts in the launch folder, a package runner in
/// the program's own folder (launch_paths.h). A keeper in the server's
/// process group ends the group should the program end without stopping it
/// (group_keeper.h). Fails with the transport
/// text, the JSON reader's message, or "Failed to start MCP server <name>: "
/// (zh/en by is_zh) followed by what was not found and where (a program
/// not on PATH, a program or an interpreter's script not at its path:
/// catalogue "mcp.programNotOnPath", "mcp.programNotFoundAt",
/// "mcp.scriptNotFound"), or by the system's error.
Result<McpClient> spawn_server(const McpServer& server, bool is_zh);

/// The "initialize" request (any result accepted) and the
/// "notifications/initialized" notification; fails with their error text.
Status initialize(McpClient& client, bool is_zh);

/// Sends one request and waits up to the time-out for the answer with its
/// id, skipping other lines that are JSON. A request of the server's own
/// meanwhile is answered: "roots/list" with no roots (the program names
/// none of its own, so a server keeps the folders its arguments name),
/// "ping" with an empty result, anything else with "Method not found". A
/// server started in the program's own folder has its start_note added to
/// a time-out or a closed standard output. Answers the "result" member (an
/// empty object when there is none). Fails with the write's system error,
/// the timed-out or closed-stdout text (with the exit status and the
/// captured standard error where known), the invalid JSON-RPC text for a line
/// that is not JSON, the line-too-long text for a line of more than the
/// line bound (complete or not), the answer-too-large text once the lines
/// read pass the answer bound, or "MCP error: <error>" for an error answer.
/// Line ends are looked for only in bytes not scanned before.
Result<json> request(McpClient& client, std::string_view method, const json& params, bool is_zh);

/// Writes one message as a compact sorted-key line. A server that stops
/// reading cannot hold the caller: the write gives up after the time-out
/// with the timed-out text. Fails with the system's error text.
Status write_message(McpClient& client, const json& message, bool is_zh);

/// The text of a "tools/call" result: its content items joined by a blank
/// line (a "text" member as is, else the "resource" member or the whole item
/// as compact JSON), or the whole result as compact JSON when it has no
/// content; cut by truncate_text.
std::string tool_result_text(const json& result);

/// Kills the server's process group, closes its input, reaps it and stops
/// the drain thread. Never fails.
void shutdown(McpClient&& client);

/// A copy of the standard error captured so far.
std::string stderr_snapshot(const McpClient& client);

/// The text cut to kMaxTextChars characters, with kTruncatedMarker when cut.
std::string truncate_text(std::string_view text);

/// `zh` when is_zh, else `en`.
std::string pick_text(bool is_zh, std::string_view en, std::string_view zh);

}  // namespace mcp
