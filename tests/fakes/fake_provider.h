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

/// A piece of a streamed answer, sent after its delay. A held piece waits
/// until release_stalls() (or the client hangs up, or the fake's own limit)
/// before it goes: a stream that stalls after the pieces before it.
struct ScriptedChunk {
  std::string data;
  std::chrono::milliseconds delay{0};
  bool hold = false;
};

/// What the server does with one request.
struct ScriptedResponse {
  enum class Kind {
    Answer,              // status, headers, then body or chunks
    Stall,               // read the request, then send nothing until released
    CloseWithoutAnswer,  // read the request, then close the connection
    Reset,               // read the request, then reset the connection (RST)
  };
  /// How a body of `chunks` is delimited: chunked transfer encoding, or no
  /// length at all and the end of the body marked by closing the connection.
  enum class Framing { Chunked, CloseDelimited };
  Kind kind = Kind::Answer;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with Content-Length when `chunks` is empty
  std::vector<ScriptedChunk> chunks;  // sent with `framing`
  Framing framing = Framing::Chunked;
  /// With chunks: false cuts the connection after the last chunk instead of
  /// ending the stream properly (a stream broken mid-body).
  bool end_stream = true;
  /// With end_stream false: reset the connection instead of closing it.
  bool reset_at_end = false;
  std::chrono::milliseconds delay_before_head{0};
  bool close_after = false;
  /// When set, the body goes on after `chunks` with what this gives, one
  /// piece per call (the argument counts the calls from 0) sent `more_gap`
  /// after the one before, until it gives nullopt or the client hangs up
  /// (which counts as abandoned): a stream as long as a test wants, or one
  /// that never ends.
  std::function<std::optional<std::string>(size_t)> more;
  std::chrono::milliseconds more_gap{0};

  static ScriptedResponse json_answer(int status, const json& body);
  static ScriptedResponse text(int status, std::string body, std::string content_type = "text/plain");
  /// A text/event-stream answer: each entry becomes "data: <entry>\n\n", sent
  /// `gap` after the previous one.
  static ScriptedResponse sse(const std::vector<std::string>& data, std::chrono::milliseconds gap = 0ms);
  /// A text/event-stream answer made of raw byte pieces sent exactly as
  /// given (line endings, comments and split points are the caller's), each
  /// `gap` after the previous one.
  static ScriptedResponse event_stream(std::vector<std::string> pieces, Framing framing = Framing::Chunked,
                                       std::chrono::milliseconds gap = 0ms);
  /// A text/event-stream answer whose raw pieces come from `more` (see
  /// the member), each `gap` after the one before.
  static ScriptedResponse endless_event_stream(std::function<std::optional<std::string>(size_t)> more,
                                               std::chrono::milliseconds gap = 0ms);
  static ScriptedResponse redirect(int status, std::string location);
  static ScriptedResponse stall();
  static ScriptedResponse close_without_answer();
  static ScriptedResponse reset();
  /// A non-streamed chat completion whose first choice says `content`.
  static ScriptedResponse chat_completion(std::string_view content, std::string_view model = "fake-model");
};

/// `bytes` cut into pieces of `size` bytes (the last may be shorter): a byte
/// stream split at arbitrary points, inside multi-byte characters too.
std::vector<std::string> split_every(std::string_view bytes, size_t size);

class FakeProvider {
 public:
  /// Where the server listens: on 127.0.0.1 only, or on every address of
  /// every interface (as a service bound to 0.0.0.0 and :: does), still
  /// reached at origin() through 127.0.0.1.
  enum class Listen { Loopback, AllAddresses };

  /// Binds on a free port and starts serving; throws when the socket cannot
  /// be opened (a test set-up failure).
  explicit FakeProvider(Listen where = Listen::Loopback);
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
  /// Lets every stalled connection close and every held piece go.
  void release_stalls();
  /// Connections whose client hung up while a stall or a held piece kept
  /// them waiting: proof that the client abandoned the transfer.
  size_t abandoned() const;
  /// Waits until abandoned() reaches `count`; false after `timeout`.
  bool wait_for_abandoned(size_t count, std::chrono::milliseconds timeout = 5000ms) const;

  /// An origin on 127.0.0.1 where nothing listens: connections are refused.
  static std::string refused_origin();

 private:
  void accept_loop();
  void serve(int fd);
  ScriptedResponse pick(const RecordedRequest& request);
  bool answer(int fd, const ScriptedResponse& response);
  bool sleep_unless_stopped(std::chrono::milliseconds duration);
  /// Waits for release_stalls(), the stop or the limit; false (and counted
  /// as abandoned) when the client closed the connection meanwhile.
  bool hold(int fd);
  bool send_chunks(int fd, const ScriptedResponse& response);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  uint64_t stall_generation_ = 0;
  size_t abandoned_ = 0;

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
