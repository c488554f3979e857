// The local webhook server through which channel platforms and our own
// workers reach the program: HTTP/1.1 on the loopback interface. Connections
// are accepted and read on the server's own I/O threads, so a caller that
// sends nothing, or sends slowly, holds only its own connection; complete
// requests wait in one queue, and one consumer thread routes them one at a
// time, in the order they became complete.
//
//   I/O threads: accept -> read head (time limit) -> judge route, token, size,
//     body budget -> answer at once (health, 404, 401, 413, 503, 400 body) or
//     read the body (at a minimum byte rate) -> queue the complete request
//   consumer:    take the next request -> adapter entry runs to its end
//     -> hand the answer back to the connection's I/O strand -> next request
//     (a deferred entry instead takes the request and answers it later,
//     from another thread, while the consumer goes on)
//   I/O threads: write the answer (time limit) -> drain briefly -> close
//
// Outside input is bounded before it is held: a platform callback's body is
// capped near what platforms send, refused from its announced length or as
// soon as it passes the cap; the larger cap of our worker's posts applies
// only once its token is checked; the bodies of platform callbacks being read
// or waiting for the router share one budget of bytes, beyond which a
// callback is answered 503; and a sender must deliver its head within a few
// seconds and its body at a minimum rate, so a slow sender loses its place
// in seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "channels/adapter_routes.h"
#include "channels/attachments.h"
#include "platform/result.h"

namespace channel_server {

inline constexpr std::string_view kListenAddress = "127.0.0.1:18765";
inline constexpr std::string_view kListenHost = "127.0.0.1";
inline constexpr uint16_t kListenPort = 18765;

/// The port the webhook server listens on: kListenPort, where the
/// platforms' callbacks point, unless a test moved it.
uint16_t listen_port();

/// Tests only: moves the webhook to `port` (0 puts it back on kListenPort),
/// so that a test's callbacks never reach another running instance (which
/// holds 18765). The end-to-end suite's own build of the program
/// (tests/e2e/main_under_test.cpp) sets it from an environment variable;
/// the program users run reads none, and nothing else calls this.
void set_listen_port_for_testing(uint16_t port);

/// A plain port number from 1 to 65535, blanks around it allowed; none for
/// any other text.
std::optional<uint16_t> parse_port(std::string_view text);

/// kListenHost, ":" and listen_port(): the address bound, logged, shown to
/// the user and posted to by the workers.
std::string listen_address();

/// Largest request head; a platform callback's headers are far smaller.
inline constexpr size_t kMaxHeaderBytes = 16 * 1024;
/// Largest body of a platform callback (Feishu, WeCom, SaleSmartly): their
/// events are a few kilobytes; a text message's limit keeps them well below.
inline constexpr uint64_t kMaxBodyBytes = 1024 * 1024;
/// Largest body of a post from our own workers: the personal-WeChat worker
/// sends up to kMaxAttachments files of kMaxAttachmentBytes each, in Base64
/// inside JSON, plus the message text and the attachments' other fields.
inline constexpr uint64_t kWorkerBodyOverheadBytes = 8ull * 1024 * 1024;
inline constexpr uint64_t kMaxWorkerBodyBytes =
    channels::kMaxAttachments * ((static_cast<uint64_t>(channels::kMaxAttachmentBytes) + 2) / 3 * 4) +
    kWorkerBodyOverheadBytes;
/// Bytes of platform-callback bodies held at once, being read or waiting
/// for the router (a body counts from its announced length, or the cap when
/// it announces none). Our worker's posts are not counted: they come one at
/// a time, from a sender that proved its token.
inline constexpr uint64_t kQueuedBodyBudget = 32ull * 1024 * 1024;
/// How long a connection may take to send its whole request head.
inline constexpr std::chrono::milliseconds kHeadTimeout{5000};
/// A body must arrive at kMinBodyBytesPerSecond, counted from the end of the
/// head, after a grace of kBodyGrace: a sender that falls behind is dropped.
inline constexpr std::chrono::milliseconds kBodyGrace{5000};
inline constexpr uint64_t kMinBodyBytesPerSecond = 16 * 1024;
/// How long a caller may take to read our answer.
inline constexpr std::chrono::milliseconds kWriteTimeout{15000};
/// Connections open at once; further callers wait in the listen backlog
/// until one closes.
inline constexpr size_t kMaxConnections = 256;
/// Threads that accept connections and read and write them.
inline constexpr size_t kIoThreads = 2;

struct Options {
  std::string host{kListenHost};
  uint16_t port = kListenPort;  // 0: any free port (tests)
  uint64_t max_body_bytes = kMaxBodyBytes;
  uint64_t max_worker_body_bytes = kMaxWorkerBodyBytes;
  uint64_t queued_body_budget = kQueuedBodyBudget;
  std::chrono::milliseconds head_timeout = kHeadTimeout;
  std::chrono::milliseconds body_grace = kBodyGrace;
  uint64_t min_body_bytes_per_second = kMinBodyBytesPerSecond;  // 0 counts as 1
  std::chrono::milliseconds write_timeout = kWriteTimeout;
  size_t max_connections = kMaxConnections;
  size_t io_threads = kIoThreads;
  /// The adapter rows to route to; null: adapter_routes().
  const std::vector<AdapterRoute>* routes = nullptr;
};

class Server {
 public:
  /// Binds and listens (address reuse on, backlog 128, close-on-exec).
  /// Nothing is accepted until serve(). Fails with the system's text when
  /// the address cannot be bound.
  static Result<std::unique_ptr<Server>> bind(app::AppHandle app, Options options = {});
  /// Stops and joins the I/O threads; requests still queued, and deferred
  /// requests still waiting for their answer, are dropped (their connections
  /// close unanswered).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// The port actually bound.
  uint16_t port() const;
  /// Starts the I/O threads and routes complete requests on the calling
  /// thread, one at a time, until stop() (blocks).
  void serve();
  /// Ends serve() from any thread: no new request is taken; the one being
  /// routed finishes first.
  void stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Body of the webhook-server thread: queues the channel turns the last run
/// left unfinished (before any new message, so each conversation keeps its
/// order), binds kListenHost and `port`, logs INFO
/// "webhook server listening at http://127.0.0.1:18765" and serves for the
/// life of the process. When it cannot bind it logs the WARN line "webhook
/// server not started on {}: {}" (area "channels") and returns. `port` 0
/// takes any free port (tests of the start-up sequence).
void run(const app::AppHandle& app, uint16_t port = kListenPort);

}  // namespace channel_server
