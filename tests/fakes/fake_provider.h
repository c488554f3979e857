// A stand-in for an OpenAI-compatible model provider (and any other HTTP peer
// a test needs): a real HTTP/1.1 server on 127.0.0.1 with an ephemeral port,
// answering from a script per method and path and logging every request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace fakes {

using namespace std::chrono_literals;

/// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;    // without the query string
  std::string target;  // as sent, query included
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  /// The body parsed as JSON; null when it is not JSON.
  json json_body() const;
};

/// A piece of a streamed (chunked) answer, sent after its delay.
struct ScriptedChunk {
  std::string data;
  std::chrono::milliseconds delay{0};
};

/// What the server does with one request.
struct ScriptedResponse {
  enum class Kind {
    Answer,              // status, headers, then body or chunks
    Stall,               // read the request, then send nothing until released
    CloseWithoutAnswer,  // read the request, then close the connection
  };
  Kind kind = Kind::Answer;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with Content-Length when `chunks` is empty
  std::vector<ScriptedChunk> chunks;  // sent with chunked transfer encoding
  /// With chunks: false cuts the connection after the last chunk instead of
  /// ending the stream properly (a stream broken mid-body).
  bool end_stream = true;
  std::chrono::milliseconds delay_before_head{0};
  bool close_after = false;

  static ScriptedResponse json_answer(int status, const json& body);
  static ScriptedResponse text(int status, std::string body, std::string content_type = "text/plain");
  /// A text/event-stream answer: each entry becomes "data: <entry>\n\n", sent
  /// `gap` after the previous one.
  static ScriptedResponse sse(const std::vector<std::string>& data, std::chrono::milliseconds gap = 0ms);
  static ScriptedResponse redirect(int status, std::string location);
  static ScriptedResponse stall();
  static ScriptedResponse close_without_answer();
  /// A non-streamed chat completion whose first choice says `content`.
  static ScriptedResponse chat_completion(std::string_view content, std::string_view model = "fake-model");
};

class FakeProvider {
 public:
  /// Binds 127.0.0.1 on a free port and starts serving; throws when the
  /// socket cannot be opened (a test set-up failure).
  FakeProvider();
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  int port() const { return port_; }
  /// "http://127.0.0.1:<port>"
  std::string origin() const;
  /// origin() + "/v1", the base URL a provider record would hold.
  std::string base_url() const;

  /// Answers every `method path` request with `response` (replacing any
  /// earlier script for that route).
  void on(std::string method, std::string path, ScriptedResponse response);
  /// Answers the next `method path` request once; queued answers are used in
  /// order before the standing one of `on`.
  void queue(std::string method, std::string path, ScriptedResponse response);
  /// Consulted before the routes; nullopt falls through to them. Requests
  /// nothing answers get 404 with a JSON error.
  void set_responder(std::function<std::optional<ScriptedResponse>(const RecordedRequest&)> responder);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;
  /// Waits until at least `count` requests arrived; false after `timeout`.
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout = 5000ms) const;
  /// Lets every stalled connection close.
  void release_stalls();

 private:
  void accept_loop();
  void serve(int fd);
  ScriptedResponse pick(const RecordedRequest& request);
  bool answer(int fd, const ScriptedResponse& response);
  bool sleep_unless_stopped(std::chrono::milliseconds duration);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  uint64_t stall_generation_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, ScriptedResponse> standing_;
  std::map<std::string, std::deque<ScriptedResponse>> queued_;
  std::function<std::optional<ScriptedResponse>(const RecordedRequest&)> responder_;
  std::vector<RecordedRequest> log_;
  std::set<int> open_fds_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace fakes
