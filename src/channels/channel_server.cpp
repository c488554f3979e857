// The webhook server: Boost.Beast on one thread, connections taken one at a
// time, every read and write bounded in time and size.
#include "channels/channel_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <optional>

#include "app/app_state.h"
#include "channels/adapter_routes.h"
#include "channels/channel_config.h"
#include "channels/channel_record.h"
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

Answer run_entry(const app::AppHandle& app, const AdapterRoute& route, AdapterRequest request) {
  if (!route.entry) {
    return error_json(400, "channel adapter for " + std::string(route.route) + " is not available yet");
  }
  Result<json> result = fail("");
  try {
    result = route.entry(app, request);
  } catch (const std::exception& ex) {
    result = fail(std::string("channel adapter failed: ") + ex.what());
  }
  if (route.answer == AnswerKind::Json) {
    if (!result.ok()) return error_json(400, result.error());
    return json_answer(200, result.value());
  }
  if (!result.ok()) return text_answer(400, result.error());
  const json& value = result.value();
  return text_answer(200, value.is_string() ? value.get<std::string>() : jsonx::dump(value));
}

}  // namespace

struct Server::Impl {
  app::AppHandle app;
  Options options;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::atomic<bool> stopped{false};

  Impl(app::AppHandle a, Options o) : app(std::move(a)), options(std::move(o)) {}

  /// Runs the queued asynchronous step to its end (or until stop()).
  bool run_step() {
    ioc.restart();
    ioc.run();
    return !stopped.load();
  }

  void serve_connection(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(kMaxHeaderBytes));
    // The head is judged first (route, token); the body limit is applied
    // once the body is actually wanted.
    parser.body_limit(boost::none);
    beast::error_code ec;
    stream.expires_after(options.io_timeout);
    bhttp::async_read_header(stream, buffer, parser, [&](beast::error_code e, size_t) { ec = e; });
    if (!run_step() || ec) return;
    auto answer = handle(stream, buffer, parser);
    write_answer(stream, parser.get().version(), parser.get().method() == bhttp::verb::head, answer);
  }

  Answer handle(beast::tcp_stream& stream, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::string_body>& parser) {
    const auto& head = parser.get();
    auto target = split_target(std::string_view(head.target().data(), head.target().size()));
    bool is_get = head.method() == bhttp::verb::get;
    bool is_post = head.method() == bhttp::verb::post;
    if (is_get && target.route == "/health") return json_answer(200, json{{"ok", true}});
    if (is_get && target.route == "/channels/wechat-work") return wecom_url_verification(app, target.query);
    const auto& routes = options.routes != nullptr ? *options.routes : adapter_routes();
    const AdapterRoute* route = is_post ? find_route(routes, target.route) : nullptr;
    if (route == nullptr) return error_json(404, "unknown channel webhook");
    if (route->worker_only) {
      auto presented = head.find(std::string(kWorkerTokenHeader));
      std::string_view value = presented == head.end() ? std::string_view() : std::string_view(presented->value().data(), presented->value().size());
      if (!worker_token_matches(value)) return error_json(401, "worker token missing or invalid");
    }
    auto body = read_body(stream, buffer, parser);
    if (!body.ok()) {
      if (body.error() == "too large") return error_json(413, "request body too large");
      return error_json(400, "read request body failed: " + body.error());
    }
    return run_entry(app, *route, AdapterRequest{body.take_value(), target.query, target.secret});
  }

  Result<std::string> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                bhttp::request_parser<bhttp::string_body>& parser) {
    beast::error_code ec;
    auto announced = parser.content_length();
    if (announced && *announced > options.max_body_bytes) return fail("too large");
    parser.body_limit(options.max_body_bytes);
    auto expect = parser.get().find(bhttp::field::expect);
    if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
      bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, parser.get().version()};
      bhttp::async_write(stream, go_on, [&](beast::error_code e, size_t) { ec = e; });
      if (!run_step()) return fail("stopped");
      if (ec) return fail(ec.message());
    }
    bhttp::async_read(stream, buffer, parser, [&](beast::error_code e, size_t) { ec = e; });
    if (!run_step()) return fail("stopped");
    if (ec == bhttp::error::body_limit) return fail("too large");
    if (ec) return fail(ec.message());
    std::string body = parser.release().body();
    if (!text::is_valid_utf8(body)) return fail("stream did not contain valid UTF-8");
    return body;
  }

  void write_answer(beast::tcp_stream& stream, unsigned version, bool head_only, const Answer& answer) {
    beast::error_code ec;
    stream.expires_after(options.io_timeout);
    if (head_only) {
      // A HEAD answer carries the length of the body it leaves out.
      bhttp::response<bhttp::empty_body> response{static_cast<bhttp::status>(answer.status), version};
      response.set(bhttp::field::content_type, answer.content_type);
      response.keep_alive(false);
      response.content_length(answer.body.size());
      bhttp::response_serializer<bhttp::empty_body> serializer{response};
      serializer.split(true);
      bhttp::async_write_header(stream, serializer, [&](beast::error_code e, size_t) { ec = e; });
      if (!run_step() || ec) return;
    } else {
      bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(answer.status), version};
      response.set(bhttp::field::content_type, answer.content_type);
      response.keep_alive(false);
      response.body() = answer.body;
      response.prepare_payload();
      bhttp::async_write(stream, response, [&](beast::error_code e, size_t) { ec = e; });
      if (!run_step() || ec) return;
    }
    linger_close(stream);
  }

  /// Closing with unread request bytes makes the kernel reset the
  /// connection, which can destroy our answer before the client reads it
  /// (an oversize body is refused before it is read). So stop sending, then
  /// drain briefly and boundedly before the socket closes.
  void linger_close(beast::tcp_stream& stream) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(kLingerTime);
    char sink[8192];
    uint64_t drained = 0;
    while (!ec && drained < kLingerBytes) {
      size_t got = 0;
      stream.async_read_some(asio::buffer(sink), [&](beast::error_code e, size_t n) {
        ec = e;
        got = n;
      });
      if (!run_step()) return;
      drained += got;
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
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(128, ec);
  if (ec) return fail(ec.message());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::serve() {
  auto& s = *impl_;
  while (!s.stopped.load()) {
    tcp::socket socket(s.ioc);
    beast::error_code ec;
    bool accepted = false;
    s.acceptor.async_accept(socket, [&](beast::error_code e) {
      ec = e;
      accepted = true;
    });
    if (!s.run_step() || !accepted) break;
    if (ec) continue;
    s.serve_connection(std::move(socket));
  }
}

void Server::stop() {
  auto* impl = impl_.get();
  impl->stopped.store(true);
  // The close also reaches a serve() that has not started waiting yet:
  // posted work survives the restart of the next step.
  asio::post(impl->ioc, [impl] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
  impl->ioc.stop();
}

void run(const app::AppHandle& app, uint16_t port) {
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
