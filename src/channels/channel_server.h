// The local webhook server through which channel platforms and our own
// workers reach the program: HTTP/1.1 on the loopback interface, one request
// at a time, each handed to the adapter entry of its route.
//
//   bound -> listening: accept -> read head -> route -> (token) -> read body
//   -> adapter entry runs to its end -> answer -> close -> next connection
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <vector>

#include "app/app_handle.h"
#include "channels/adapter_routes.h"
#include "platform/result.h"

namespace channel_server {

inline constexpr std::string_view kListenAddress = "127.0.0.1:18765";
inline constexpr std::string_view kListenHost = "127.0.0.1";
inline constexpr uint16_t kListenPort = 18765;

/// Largest request head; a platform callback's headers are far smaller.
inline constexpr size_t kMaxHeaderBytes = 16 * 1024;
/// Largest request body: enough for the personal-WeChat worker's post of a
/// 50 MB attachment in Base64 inside JSON.
inline constexpr uint64_t kMaxBodyBytes = 72ull * 1024 * 1024;
/// How long one connection may take to send its request, and to take our
/// answer, before it is dropped so the next caller gets its turn.
inline constexpr std::chrono::milliseconds kIoTimeout{15000};

struct Options {
  std::string host{kListenHost};
  uint16_t port = kListenPort;  // 0: any free port (tests)
  uint64_t max_body_bytes = kMaxBodyBytes;
  std::chrono::milliseconds io_timeout = kIoTimeout;
  /// The adapter rows to route to; null: adapter_routes().
  const std::vector<AdapterRoute>* routes = nullptr;
};

class Server {
 public:
  /// Binds and listens (address reuse on, backlog 128). Fails with the
  /// system's text when the address cannot be bound.
  static Result<std::unique_ptr<Server>> bind(app::AppHandle app, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// The port actually bound.
  uint16_t port() const;
  /// Serves connections one after another until stop() (blocks).
  void serve();
  /// Ends serve() from any thread; a request being answered is cut short.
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
