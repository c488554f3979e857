// The local webhook server through which channel platforms and our own
// workers reach the program: HTTP/1.1 on the loopback interface. Connections
// are accepted and read on the server's own I/O threads, so a caller that
// sends nothing, or sends slowly, holds only its own connection; complete
// requests wait in one queue, and one consumer thread routes them one at a
// time, in the order they became complete.
//
//   I/O threads: accept -> read head (time limit) -> judge route, token, size
//     -> answer at once (health, 404, 401, 413, 400 body) or read the body
//     -> queue the complete request
//   consumer:    take the next request -> adapter entry runs to its end
//     -> hand the answer back to the connection's I/O strand -> next request
//   I/O threads: write the answer (time limit) -> drain briefly -> close
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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

/// Largest request head; a platform callback's headers are far smaller.
inline constexpr size_t kMaxHeaderBytes = 16 * 1024;
/// Largest body of a platform callback (Feishu, WeCom, SaleSmartly).
inline constexpr uint64_t kMaxBodyBytes = 72ull * 1024 * 1024;
/// Largest body of a post from our own workers: the personal-WeChat worker
/// sends up to kMaxAttachments files of kMaxAttachmentBytes each, in Base64
/// inside JSON, plus the message text and the attachments' other fields.
inline constexpr uint64_t kWorkerBodyOverheadBytes = 8ull * 1024 * 1024;
inline constexpr uint64_t kMaxWorkerBodyBytes =
    channels::kMaxAttachments * ((static_cast<uint64_t>(channels::kMaxAttachmentBytes) + 2) / 3 * 4) +
    kWorkerBodyOverheadBytes;
/// How long a connection may take to send its request head (and then its
/// body), and to take our answer, before it is dropped.
inline constexpr std::chrono::milliseconds kIoTimeout{15000};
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
  std::chrono::milliseconds io_timeout = kIoTimeout;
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
  /// Stops and joins the I/O threads; requests still queued are dropped
  /// (their connections close unanswered).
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

/// Body of the webhook-server thread: binds kListenAddress, logs INFO
/// "webhook server listening at http://127.0.0.1:18765" and serves for the
/// life of the process. When it cannot bind it logs the WARN line "webhook
/// server not started on {}: {}" (area "channels") and returns. `port` 0
/// takes any free port (tests of the start-up sequence).
void run(const app::AppHandle& app, uint16_t port = kListenPort);

}  // namespace channel_server
