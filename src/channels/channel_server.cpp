// The webhook server: Boost.Beast connections on a small pool of I/O
// threads, a queue of complete requests, and one routing thread.
#include "channels/channel_server.h"

#include <fcntl.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "app/app_state.h"
#include "channels/adapter_routes.h"
#include "channels/channel_config.h"
#include "channels/channel_record.h"
#include "channels/pipeline.h"
#include "channels/worker_token.h"
#include "i18n/language.h"
#include "logs/log.h"
#include "platform/json.h"
#include "platform/text.h"

namespace channel_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kSalesmartlyPrefix = "/channels/salesmartly/";
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr uint64_t kLingerBytes = 1024 * 1024;
constexpr size_t kReadRoom = 64 * 1024;

struct Answer {
  unsigned status;
  std::string content_type;
  std::string body;
};

Answer json_answer(unsigned status, const json& value) { return {status, kJsonType, jsonx::dump(jsonx::sorted(value))}; }
Answer error_json(unsigned status, const std::string& text) { return json_answer(status, json{{"error", text}}); }
Answer text_answer(unsigned status, std::string text) { return {status, kTextType, std::move(text)}; }

struct Target {
  std::string path;
  std::string query;
  std::string route;
  std::optional<std::string> secret;
};

Target split_target(std::string_view target) {
  Target t;
  auto q = target.find('?');
  t.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) t.query = std::string(target.substr(q + 1));
  t.route = t.path;
  if (t.path.size() >= kSalesmartlyPrefix.size() && text::starts_with(t.path, kSalesmartlyPrefix)) {
    t.route = "/channels/salesmartly";
    t.secret = t.path.substr(kSalesmartlyPrefix.size());
  }
  return t;
}

const AdapterRoute* find_route(const std::vector<AdapterRoute>& routes, std::string_view route) {
  for (const auto& r : routes) {
    if (r.route == route) return &r;
  }
  return nullptr;
}

Answer wecom_url_verification(const app::AppHandle& app, const std::string& query) {
  auto state = app.state();
  if (!state) return text_answer(400, "state not managed");
  channels::Channel channel;
  bool is_zh = false;
  {
    auto db = state->db.lock();
    if (!db.ok()) return text_answer(400, db.error());
    auto loaded = channels::load_channel_by_type(*db.value(), "wechat_work");
    if (!loaded.ok()) return text_answer(400, loaded.error());
    channel = loaded.take_value();
    is_zh = i18n::ui_language_is_zh(*db.value());
  }
  auto credentials = channels::parse_channel_credentials(channel.config_json, is_zh);
  if (!credentials.ok()) return text_answer(400, credentials.error());
  const auto& check = wecom_url_check();
  if (!check) return text_answer(400, "WeCom URL verification is not available yet");
  auto echoed = check(credentials.value(), query, is_zh);
  if (!echoed.ok()) return text_answer(400, echoed.error());
  return text_answer(200, echoed.take_value());
}

Answer to_answer(AnswerKind kind, const EntryAnswer& result) {
  if (kind == AnswerKind::Json) {
    if (!result.ok()) return error_json(result.status(), result.error());
    return json_answer(200, result.value());
  }
  if (!result.ok()) return text_answer(result.status(), result.error());
  const json& value = result.value();
  return text_answer(200, value.is_string() ? value.get<std::string>() : jsonx::dump(value));
}

Answer run_entry(const app::AppHandle& app, const AdapterRoute& route, const AdapterRequest& request) {
  if (!route.entry) {
    return error_json(400, "channel adapter for " + std::string(route.route) + " is not available yet");
  }
  EntryAnswer result = fail("");
  try {
    result = route.entry(app, request);
  } catch (const std::exception& ex) {
    result = fail(std::string("channel adapter failed: ") + ex.what());
  }
  return to_answer(route.answer, result);
}

void set_close_on_exec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

/// Counts open connections and lets the acceptor wait for a free place
/// instead of taking more than the limit. Shared with every connection, so
/// a connection that ends after the server's teardown began finds it alive.
class Gate {
 public:
  explicit Gate(size_t limit) : limit_(limit) {}

  /// Takes a place; false when all are taken (the caller must wait for
  /// on_free).
  bool try_enter() {
    std::lock_guard guard(mutex_);
    if (active_ >= limit_) {
      waiting_ = true;
      return false;
    }
    ++active_;
    return true;
  }
  /// Gives a place back and wakes a waiting acceptor.
  void leave() {
    std::function<void()> wake;
    {
      std::lock_guard guard(mutex_);
      --active_;
      if (!waiting_ || closed_) return;
      waiting_ = false;
      wake = on_free_;
    }
    if (wake) wake();
  }
  void set_on_free(std::function<void()> wake) {
    std::lock_guard guard(mutex_);
    on_free_ = std::move(wake);
  }
  /// No more wake-ups: the I/O context is about to stop.
  void close() {
    std::lock_guard guard(mutex_);
    closed_ = true;
    on_free_ = nullptr;
  }

 private:
  std::mutex mutex_;
  size_t limit_;
  size_t active_ = 0;
  bool waiting_ = false;
  bool closed_ = false;
  std::function<void()> on_free_;
};

/// The bytes of platform-callback bodies held at once.
class BodyBudget {
 public:
  explicit BodyBudget(uint64_t limit) : limit_(limit) {}
  /// Takes `bytes`; false (nothing taken) when they do not fit.
  bool take(uint64_t bytes) {
    std::lock_guard guard(mutex_);
    if (bytes > limit_ - used_) return false;
    used_ += bytes;
    return true;
  }
  void give(uint64_t bytes) {
    std::lock_guard guard(mutex_);
    used_ -= std::min(bytes, used_);
  }

 private:
  std::mutex mutex_;
  uint64_t limit_;
  uint64_t used_ = 0;
};

/// Bytes taken from the budget, given back when the hold ends (the request
/// was routed, or its connection gave up).
class BudgetHold {
 public:
  BudgetHold() = default;
  BudgetHold(std::shared_ptr<BodyBudget> budget, uint64_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
  BudgetHold(BudgetHold&& other) noexcept
      : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
  BudgetHold& operator=(BudgetHold&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::move(other.budget_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  ~BudgetHold() { release(); }

  void release() {
    if (budget_) budget_->give(bytes_);
    budget_.reset();
    bytes_ = 0;
  }

 private:
  std::shared_ptr<BodyBudget> budget_;
  uint64_t bytes_ = 0;
};

class Connection;

/// A request whose head and body have arrived, waiting to be routed.
struct PendingRequest {
  enum class Kind { Adapter, WecomVerification };
  std::shared_ptr<Connection> connection;
  Kind kind = Kind::Adapter;
  const AdapterRoute* route = nullptr;
  AdapterRequest request;
  BudgetHold hold;
};

/// The hand-over between the I/O threads and the routing thread.
class RequestQueue {
 public:
  void push(PendingRequest request) {
    {
      std::lock_guard guard(mutex_);
      if (closed_) return;
      items_.push_back(std::move(request));
    }
    ready_.notify_one();
  }
  /// The next request; none once the queue is closed.
  std::optional<PendingRequest> pop() {
    std::unique_lock guard(mutex_);
    ready_.wait(guard, [&] { return closed_ || !items_.empty(); });
    if (closed_) return std::nullopt;
    PendingRequest next = std::move(items_.front());
    items_.pop_front();
    return next;
  }
  void close() {
    std::deque<PendingRequest> dropped;
    {
      std::lock_guard guard(mutex_);
      closed_ = true;
      dropped.swap(items_);
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<PendingRequest> items_;
  bool closed_ = false;
};

struct Settings {
  uint64_t max_body_bytes;
  uint64_t max_worker_body_bytes;
  std::chrono::milliseconds head_timeout;
  std::chrono::milliseconds body_grace;
  uint64_t min_body_bytes_per_second;
  std::chrono::milliseconds write_timeout;
  const std::vector<AdapterRoute>* routes;
};

/// One accepted connection: one request, one answer, then closed. Every
/// step runs on the connection's own strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const Settings& settings, std::shared_ptr<Gate> gate,
             std::shared_ptr<RequestQueue> queue, std::shared_ptr<BodyBudget> budget)
      : stream_(std::move(socket)),
        settings_(settings),
        gate_(std::move(gate)),
        queue_(std::move(queue)),
        budget_(std::move(budget)) {}
  ~Connection() { gate_->leave(); }

  void start() {
    parser_.header_limit(static_cast<uint32_t>(kMaxHeaderBytes));
    // The head is judged first (route, token); the body limit is applied
    // once the body is actually wanted.
    parser_.body_limit(boost::none);
    stream_.expires_after(settings_.head_timeout);
    bhttp::async_read_header(stream_, buffer_, parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) { self->on_head(ec); });
  }

  /// Called from the routing thread: writes the answer on the strand.
  void respond(Answer answer) {
    asio::post(stream_.get_executor(),
               [self = shared_from_this(), answer = std::move(answer)]() mutable { self->write(std::move(answer)); });
  }

 private:
  void on_head(beast::error_code ec) {
    if (ec) return;  // silent, slow or gone: the connection just closes
    const auto& head = parser_.get();
    version_ = head.version();
    head_only_ = head.method() == bhttp::verb::head;
    auto target = split_target(std::string_view(head.target().data(), head.target().size()));
    const bool is_get = head.method() == bhttp::verb::get;
    const bool is_post = head.method() == bhttp::verb::post;
    if (is_get && target.route == "/health") return write(json_answer(200, json{{"ok", true}}));
    if (is_get && target.route == "/channels/wechat-work") {
      PendingRequest pending;
      pending.kind = PendingRequest::Kind::WecomVerification;
      pending.request.query = std::move(target.query);
      return enqueue(std::move(pending));
    }
    const AdapterRoute* route = is_post ? find_route(*settings_.routes, target.route) : nullptr;
    if (route == nullptr) return write(error_json(404, "unknown channel webhook"));
    if (route->worker_only) {
      auto presented = head.find(std::string(kWorkerTokenHeader));
      std::string_view value = presented == head.end()
                                   ? std::string_view()
                                   : std::string_view(presented->value().data(), presented->value().size());
      if (!worker_token_matches(value)) return write(error_json(401, "worker token missing or invalid"));
    }
    route_ = route;
    target_ = std::move(target);
    const uint64_t limit = route->worker_only ? settings_.max_worker_body_bytes : settings_.max_body_bytes;
    auto announced = parser_.content_length();
    if (announced && *announced > limit) return write(error_json(413, "request body too large"));
    if (!route->worker_only) {
      // A body without a length may grow to the cap: that much is held.
      const uint64_t held = announced ? *announced : limit;
      if (!budget_->take(held)) return write(error_json(503, "webhook server busy"));
      hold_ = BudgetHold(budget_, held);
    }
    parser_.body_limit(limit);
    auto expect = head.find(bhttp::field::expect);
    if (expect != head.end() && beast::iequals(expect->value(), "100-continue")) {
      auto go_on = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, version_);
      bhttp::async_write(stream_, *go_on, [self = shared_from_this(), go_on](beast::error_code e, size_t) {
        if (e) return;
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    // Reads are sized by the buffer's free room, which would otherwise stay
    // at 512 bytes as the parser moves each piece into the body: a large
    // worker post then arrives in needlessly many small reads.
    buffer_.reserve(kReadRoom);
    body_started_ = std::chrono::steady_clock::now();
    if (parser_.is_done()) return on_body({});  // an empty body: nothing to wait for
    read_more_body();
  }

  /// One more piece of the body. Each piece moves the deadline to when the
  /// bytes so far would fall below the minimum rate, so a sender that keeps
  /// pace is never cut off and one that trickles or stops loses its place
  /// shortly after the grace.
  void read_more_body() {
    const uint64_t rate = std::max<uint64_t>(1, settings_.min_body_bytes_per_second);
    const auto earned = std::chrono::milliseconds(body_bytes_ / rate * 1000 + body_bytes_ % rate * 1000 / rate);
    stream_.expires_at(body_started_ + settings_.body_grace + earned);
    bhttp::async_read_some(stream_, buffer_, parser_,
                           [self = shared_from_this()](beast::error_code ec, size_t n) { self->on_body_piece(ec, n); });
  }

  void on_body_piece(beast::error_code ec, size_t n) {
    body_bytes_ += n;
    if (ec || parser_.is_done()) return on_body(ec);
    read_more_body();
  }

  void on_body(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return write(error_json(413, "request body too large"));
    if (ec == beast::error::timeout) return;  // a stalled or too slow sender gets no answer, as for a silent head
    if (ec) return write(error_json(400, "read request body failed: " + ec.message()));
    std::string body = parser_.release().body();
    if (!text::is_valid_utf8(body)) {
      return write(error_json(400, "read request body failed: stream did not contain valid UTF-8"));
    }
    PendingRequest pending;
    pending.route = route_;
    pending.request = AdapterRequest{std::move(body), std::move(target_.query), std::move(target_.secret)};
    pending.hold = std::move(hold_);
    enqueue(std::move(pending));
  }

  void enqueue(PendingRequest pending) {
    // No time limit while the request waits for its turn: the caller is
    // answered when the router gets to it.
    stream_.expires_never();
    pending.connection = shared_from_this();
    queue_->push(std::move(pending));
  }

  void write(Answer answer) {
    hold_.release();  // the body is no longer held
    stream_.expires_after(settings_.write_timeout);
    if (head_only_) {
      // A HEAD answer carries the length of the body it leaves out.
      auto response = std::make_shared<bhttp::response<bhttp::empty_body>>(static_cast<bhttp::status>(answer.status),
                                                                           version_);
      response->set(bhttp::field::content_type, answer.content_type);
      response->keep_alive(false);
      response->content_length(answer.body.size());
      auto serializer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*response);
      serializer->split(true);
      bhttp::async_write_header(stream_, *serializer,
                                [self = shared_from_this(), response, serializer](beast::error_code ec, size_t) {
                                  if (!ec) self->linger();
                                });
      return;
    }
    auto response =
        std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(answer.status), version_);
    response->set(bhttp::field::content_type, answer.content_type);
    response->keep_alive(false);
    response->body() = std::move(answer.body);
    response->prepare_payload();
    bhttp::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code ec, size_t) {
      if (!ec) self->linger();
    });
  }

  /// Closing with unread request bytes makes the kernel reset the
  /// connection, which can destroy our answer before the client reads it
  /// (an oversize body is refused before it is read). So stop sending, then
  /// drain briefly and boundedly before the socket closes.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    drain();
  }

  void drain() {
    if (drained_ >= kLingerBytes) return;
    stream_.async_read_some(asio::buffer(sink_), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return;
      self->drained_ += n;
      self->drain();
    });
  }

  beast::tcp_stream stream_;
  const Settings& settings_;
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<RequestQueue> queue_;
  std::shared_ptr<BodyBudget> budget_;
  BudgetHold hold_;
  std::chrono::steady_clock::time_point body_started_;
  uint64_t body_bytes_ = 0;
  beast::flat_buffer buffer_;
  bhttp::request_parser<bhttp::string_body> parser_;
  unsigned version_ = 11;
  bool head_only_ = false;
  const AdapterRoute* route_ = nullptr;
  Target target_;
  uint64_t drained_ = 0;
  char sink_[8192];
};

/// The requests of deferred entries, waiting for their answer. Their
/// connections are kept here rather than by the entries' callbacks, so none
/// outlives the server's I/O context; an answer that comes after the server
/// stopped is dropped, and a callback dropped without answering answers 500.
class LateAnswers : public std::enable_shared_from_this<LateAnswers> {
 public:
  /// Keeps `connection` until it is answered through the returned function.
  Respond open(std::shared_ptr<Connection> connection, AnswerKind kind) {
    uint64_t id = 0;
    {
      std::lock_guard guard(mutex_);
      if (closed_) return [](EntryAnswer) {};
      id = next_++;
      waiting_.emplace(id, std::move(connection));
    }
    auto once = std::make_shared<Once>(shared_from_this(), id, kind);
    return [once](EntryAnswer answer) { once->fire(std::move(answer)); };
  }

  /// The server stops: waiting connections are dropped unanswered.
  void close() {
    std::unordered_map<uint64_t, std::shared_ptr<Connection>> dropped;
    std::lock_guard guard(mutex_);
    closed_ = true;
    dropped.swap(waiting_);
  }

 private:
  struct Once {
    Once(std::shared_ptr<LateAnswers> owner, uint64_t id, AnswerKind kind)
        : owner(std::move(owner)), id(id), kind(kind) {}
    ~Once() {
      if (!fired.exchange(true)) owner->answer(id, error_json(500, "channel adapter gave no answer"));
    }
    void fire(EntryAnswer answer) {
      if (fired.exchange(true)) return;
      owner->answer(id, to_answer(kind, answer));
    }
    std::shared_ptr<LateAnswers> owner;
    uint64_t id;
    AnswerKind kind;
    std::atomic<bool> fired{false};
  };

  void answer(uint64_t id, Answer answer) {
    // Under the lock: close() cannot drop the connection while it is handed
    // its answer.
    std::lock_guard guard(mutex_);
    if (closed_) return;
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    it->second->respond(std::move(answer));
    waiting_.erase(it);
  }

  std::mutex mutex_;
  bool closed_ = false;
  uint64_t next_ = 0;
  std::unordered_map<uint64_t, std::shared_ptr<Connection>> waiting_;
};

}  // namespace

struct Server::Impl {
  app::AppHandle app;
  Options options;
  Settings settings;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(ioc)};
  std::shared_ptr<Gate> gate;
  std::shared_ptr<RequestQueue> queue = std::make_shared<RequestQueue>();
  std::shared_ptr<BodyBudget> budget;
  std::shared_ptr<LateAnswers> late = std::make_shared<LateAnswers>();
  std::vector<std::thread> io_threads;
  std::mutex lifecycle;
  bool stopped = false;

  Impl(app::AppHandle a, Options o)
      : app(std::move(a)),
        options(std::move(o)),
        settings{options.max_body_bytes,
                 options.max_worker_body_bytes,
                 options.head_timeout,
                 options.body_grace,
                 options.min_body_bytes_per_second,
                 options.write_timeout,
                 options.routes != nullptr ? options.routes : &adapter_routes()},
        gate(std::make_shared<Gate>(options.max_connections == 0 ? 1 : options.max_connections)),
        budget(std::make_shared<BodyBudget>(options.queued_body_budget)) {}

  ~Impl() {
    shut_down();
    // Connections still queued hold sockets of the context: drop them first.
    queue->close();
  }

  void accept_next() {
    if (!gate->try_enter()) return;  // on_free calls again once a place frees
    acceptor.async_accept(asio::make_strand(ioc), asio::bind_executor(accept_strand, [this](beast::error_code ec,
                                                                                            tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
        gate->leave();
        return;
      }
      if (ec) {
        gate->leave();
        // A failed accept (out of descriptors, a caller gone already) must
        // not end the server; try again after a short pause.
        auto timer = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(50));
        timer->async_wait(asio::bind_executor(accept_strand, [this, timer](beast::error_code) { accept_next(); }));
        return;
      }
      set_close_on_exec(socket.native_handle());
      std::make_shared<Connection>(std::move(socket), settings, gate, queue, budget)->start();
      accept_next();
    }));
  }

  void start_io() {
    std::lock_guard guard(lifecycle);
    if (stopped || !io_threads.empty()) return;
    gate->set_on_free([this] { asio::post(accept_strand, [this] { accept_next(); }); });
    asio::post(accept_strand, [this] { accept_next(); });
    const size_t count = options.io_threads == 0 ? 1 : options.io_threads;
    for (size_t i = 0; i < count; ++i) io_threads.emplace_back([this] { ioc.run(); });
  }

  void shut_down() {
    std::vector<std::thread> threads;
    {
      std::lock_guard guard(lifecycle);
      stopped = true;
      threads.swap(io_threads);
    }
    gate->close();
    queue->close();
    asio::post(accept_strand, [this] {
      beast::error_code ignored;
      acceptor.close(ignored);
    });
    ioc.stop();
    for (auto& t : threads) t.join();
    late->close();
  }

  Answer route(const PendingRequest& pending) {
    if (pending.kind == PendingRequest::Kind::WecomVerification) return wecom_url_verification(app, pending.request.query);
    return run_entry(app, *pending.route, pending.request);
  }

  bool is_deferred(const PendingRequest& pending) const {
    return pending.kind == PendingRequest::Kind::Adapter && pending.route->deferred;
  }

  /// Hands a request to its deferred entry; the entry answers it later.
  void defer(PendingRequest& pending) {
    Respond respond = late->open(pending.connection, pending.route->answer);
    try {
      pending.route->deferred(app, std::move(pending.request), respond);
    } catch (const std::exception& ex) {
      respond(fail(std::string("channel adapter failed: ") + ex.what()));
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::bind(app::AppHandle app, Options options) {
  auto impl = std::make_unique<Impl>(std::move(app), std::move(options));
  beast::error_code ec;
  auto address = asio::ip::make_address(impl->options.host, ec);
  if (ec) return fail(ec.message());
  tcp::endpoint endpoint(address, impl->options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) set_close_on_exec(impl->acceptor.native_handle());
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(128, ec);
  if (ec) return fail(ec.message());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::port() const {
  beast::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void Server::serve() {
  auto& s = *impl_;
  s.start_io();
  while (auto pending = s.queue->pop()) {
    if (s.is_deferred(*pending)) {
      s.defer(*pending);
      continue;
    }
    Answer answer = s.route(*pending);
    // The body is handled: its bytes go back to the budget before the
    // caller hears, so a sender that posts again at once finds the room.
    pending->request.body = {};
    pending->hold.release();
    pending->connection->respond(std::move(answer));
  }
}

void Server::stop() { impl_->shut_down(); }

namespace {
std::atomic<uint16_t> test_port{0};
}  // namespace

uint16_t listen_port() {
  const uint16_t moved = test_port.load();
  return moved != 0 ? moved : kListenPort;
}

void set_listen_port_for_testing(uint16_t port) { test_port.store(port); }

std::optional<uint16_t> parse_port(std::string_view text) {
  const std::string_view asked = text::trim_view(text);
  if (asked.empty() || asked.size() > 5 || !std::all_of(asked.begin(), asked.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return std::nullopt;
  }
  const unsigned long port = std::stoul(std::string(asked));
  if (port < 1 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

std::string listen_address() { return std::string(kListenHost) + ":" + std::to_string(listen_port()); }

void run(const app::AppHandle& app, uint16_t port) {
  channels::runtime::resume_turns(app);
  Options options;
  options.port = port;
  auto server = Server::bind(app, options);
  const std::string asked = std::string(kListenHost) + ":" + std::to_string(port);
  if (!server.ok()) {
    logs::warn("channels", "webhook server not started on " + asked + ": " + server.error());
    return;
  }
  const std::string bound = std::string(kListenHost) + ":" + std::to_string(server.value()->port());
  logs::info("channels", "webhook server listening at http://" + bound);
  server.value()->serve();
}

}  // namespace channel_server
