// The scripted HTTP/1.1 server behind FakeProvider: plain sockets, one thread
// per connection, every wait bounded so a failing test cannot hang.
#include "fake_provider.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "platform/http_client.h"
#include "platform/text.h"

namespace fakes {

namespace {

// Bounds each wait in the accept loop, in read_more and in hold, so that stop flags, deadlines and
// a departed client are noticed without a wake-up of their own.
constexpr int kPollSliceMs = 20;
/// A connection that sends nothing for this long is closed.
constexpr auto kReadPatience = 10s;
/// A stalled connection is released after this long even when nobody asks.
constexpr auto kStallLimit = 60s;

// Builds the key shared by on(), queue() and pick(), for example "POST /v1/models". The match is
// exact and case-sensitive, and a registered path must leave out the query because read_request
// cuts it off.
std::string route_key(std::string_view method, std::string_view path) {
  return std::string(method) + " " + std::string(path);
}

// Repeats until everything is sent, as send may accept only part. MSG_NOSIGNAL makes a closed peer
// show up as false instead of a SIGPIPE that would end the test process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// Succeeds when the digits fill the whole text or stop at a ';', which starts a chunk extension:
// "1a;x" in base 16 gives 26. Empty text and values too large for size_t fail through `ec`.
bool parse_size(std::string_view digits, int base, size_t& out) {
  auto end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, out, base);
  return ec == std::errc() && (ptr == end || *ptr == ';');
}

/// Reads more bytes into `buffer`; false on close, error, stop or patience
/// running out.
bool read_more(int fd, std::string& buffer, const std::atomic<bool>& stopping) {
  // The deadline belongs to one call, so every arrival of data gives the connection a fresh ten
  // seconds for the next read.
  auto deadline = std::chrono::steady_clock::now() + kReadPatience;
  while (!stopping.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, kPollSliceMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) continue;
    char chunk[16384];
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(got));
    return true;
  }
  return false;
}

/// Takes a chunked body from the front of `buffer`, reading more as needed.
bool read_chunked(int fd, std::string& buffer, std::string& body, const std::atomic<bool>& stopping) {
  while (true) {
    size_t line_end;
    while ((line_end = buffer.find("\r\n")) == std::string::npos) {
      if (!read_more(fd, buffer, stopping)) return false;
    }
    size_t size = 0;
    if (!parse_size(std::string_view(buffer).substr(0, line_end), 16, size)) return false;
    buffer.erase(0, line_end + 2);
    // The two extra bytes are the line break that follows the chunk data. It has to be in the
    // buffer before the erase below can drop it.
    while (buffer.size() < size + 2) {
      if (!read_more(fd, buffer, stopping)) return false;
    }
    body.append(buffer, 0, size);
    buffer.erase(0, size + 2);
    // Tested only after the erase, so the blank line behind the zero-size chunk is consumed too
    // and the buffer begins with the next request. "5\r\nhello\r\n0\r\n\r\n" yields "hello" and
    // leaves nothing behind.
    if (size == 0) return true;
  }
}

/// Reads one request from the connection; nullopt when the peer closed it.
std::optional<RecordedRequest> read_request(int fd, std::string& buffer, const std::atomic<bool>& stopping) {
  size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    // Bytes that cannot start a request line (a TLS handshake, say) never
    // become one: close at once, as an HTTP server does, instead of waiting.
    if (!buffer.empty() && (buffer[0] < 'A' || buffer[0] > 'Z')) return std::nullopt;
    if (!read_more(fd, buffer, stopping)) return std::nullopt;
  }
  std::string head = buffer.substr(0, head_end);
  // What remains in the buffer is the start of the body, or of the next request when there is no
  // body.
  buffer.erase(0, head_end + 4);

  RecordedRequest request;
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  size_t first = request_line.find(' ');
  // Without any space, first + 1 wraps to 0 and this search finds nothing either, so the test
  // below catches both cases. "POST /v1/chat?x=1 HTTP/1.1" has its spaces at 4 and 17, giving
  // target "/v1/chat?x=1" and path "/v1/chat".
  size_t second = request_line.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return std::nullopt;
  request.method = request_line.substr(0, first);
  request.target = request_line.substr(first + 1, second - first - 1);
  request.path = request.target.substr(0, request.target.find('?'));

  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    // The head was cut before its blank line, so the last header has no line break of its own.
    // Setting pos to end + 2 then passes the end of the head and finishes the loop.
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      // Names are stored in lower case and repeated headers are all kept in order, while header()
      // returns the first. A line without a colon is dropped.
      request.headers.emplace_back(text::ascii_lower(line.substr(0, colon)), text::trim(line.substr(colon + 1)));
    }
    pos = end + 2;
  }

  // Checked before Content-Length, so a chunked request is read by its chunks even if it also
  // states a length.
  if (auto te = request.header("transfer-encoding"); te && text::iequals_ascii(*te, "chunked")) {
    if (!read_chunked(fd, buffer, request.body, stopping)) return std::nullopt;
    return request;
  }
  size_t length = 0;
  // A missing header leaves length at 0 and the body empty. A malformed one gives nullopt, on
  // which serve() closes the connection without logging the request.
  if (auto cl = request.header("content-length"); cl && !parse_size(*cl, 10, length)) return std::nullopt;
  while (buffer.size() < length) {
    if (!read_more(fd, buffer, stopping)) return std::nullopt;
  }
  request.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return request;
}

std::string head_text(const ScriptedResponse& response) {
  std::string out = "HTTP/1.1 " + http::status_text(response.status) + "\r\n";
  bool has_type = false;
  for (const auto& [name, value] : response.headers) {
    if (text::iequals_ascii(name, "content-type")) has_type = true;
    out += name + ": " + value + "\r\n";
  }
  if (!has_type && !response.body.empty()) out += "Content-Type: application/json\r\n";
  // Picks how the client learns where the body ends: a whole body gets Content-Length, even when
  // it is 0 bytes, while pieces are either chunked or ended by closing. This must agree with the
  // way send_chunks frames the data.
  const bool pieces = !response.chunks.empty() || response.more;
  bool close_delimited = pieces && response.framing == ScriptedResponse::Framing::CloseDelimited;
  if (!pieces) {
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  } else if (!close_delimited) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  if (response.close_after || close_delimited) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// 26 bytes of data are framed as "1a", a line break, the data and another line break. Empty data
// gives the same bytes as the end-of-body marker, so a piece in the middle of a stream must not be
// empty.
std::string chunk_frame(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

/// Makes the coming close of `fd` a reset (RST) instead of an orderly end.
void arm_reset(int fd) {
  // Linger switched on with a time of zero makes close drop unsent data and reset the connection.
  // It takes effect only at the close, so callers return false afterwards to make serve() close.
  linger abort_on_close{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
}

/// Whether the peer has closed its side (or the connection broke).
bool peer_closed(int fd) {
  pollfd pfd{fd, POLLIN | POLLRDHUP, 0};
  // A zero timeout keeps this from blocking, which matters because hold() calls it with mutex_
  // held.
  if (::poll(&pfd, 1, 0) <= 0) return false;
  if ((pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
  char probe;
  // MSG_PEEK leaves a waiting byte in the socket, so a request sent early is still there for
  // read_request. A result of 0 means an orderly close.
  return ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace

std::vector<std::string> split_every(std::string_view bytes, size_t size) {
  std::vector<std::string> pieces;
  // A step of 0 would never advance the loop. "abcde" with size 2 gives "ab", "cd", "e"; empty
  // input gives no pieces.
  if (size == 0) size = 1;
  for (size_t at = 0; at < bytes.size(); at += size) pieces.emplace_back(bytes.substr(at, size));
  return pieces;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::iequals_ascii(key, name)) return value;
  }
  return std::nullopt;
}

json RecordedRequest::json_body() const {
  auto parsed = jsonx::parse(body);
  // A body that does not parse comes back as null, the same as a body that is the literal null.
  return parsed.ok() ? parsed.value() : json(nullptr);
}

ScriptedResponse ScriptedResponse::json_answer(int status, const json& body) {
  ScriptedResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = jsonx::dump(body);
  return response;
}

ScriptedResponse ScriptedResponse::text(int status, std::string body, std::string content_type) {
  ScriptedResponse response;
  response.status = status;
  response.headers = {{"Content-Type", std::move(content_type)}};
  response.body = std::move(body);
  return response;
}

ScriptedResponse ScriptedResponse::sse(const std::vector<std::string>& data, std::chrono::milliseconds gap) {
  ScriptedResponse response;
  response.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  // Each entry becomes one event, closed by the blank line. Nothing is appended at the end, so a
  // closing marker the client expects has to be the last entry.
  for (const auto& entry : data) response.chunks.push_back({"data: " + entry + "\n\n", gap});
  return response;
}

ScriptedResponse ScriptedResponse::event_stream(std::vector<std::string> pieces, Framing framing,
                                                std::chrono::milliseconds gap) {
  ScriptedResponse response;
  response.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  response.framing = framing;
  // Pieces go out exactly as given, without a "data: " prefix, so a test can split an event or
  // even a character across two writes.
  for (auto& piece : pieces) response.chunks.push_back({std::move(piece), gap});
  return response;
}

ScriptedResponse ScriptedResponse::endless_event_stream(std::function<std::optional<std::string>(size_t)> more,
                                                       std::chrono::milliseconds gap) {
  ScriptedResponse response;
  response.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  // send_chunks calls this with 0, 1, 2 and so on until it returns nullopt.
  response.more = std::move(more);
  response.more_gap = gap;
  return response;
}

ScriptedResponse ScriptedResponse::redirect(int status, std::string location) {
  ScriptedResponse response;
  response.status = status;
  response.headers = {{"Location", std::move(location)}};
  // The body stays empty, so head_text announces a Content-Length of 0 and the client need not
  // wait for more.
  return response;
}

ScriptedResponse ScriptedResponse::stall() {
  ScriptedResponse response;
  response.kind = Kind::Stall;
  return response;
}

ScriptedResponse ScriptedResponse::close_without_answer() {
  ScriptedResponse response;
  response.kind = Kind::CloseWithoutAnswer;
  return response;
}

ScriptedResponse ScriptedResponse::reset() {
  ScriptedResponse response;
  response.kind = Kind::Reset;
  return response;
}

ScriptedResponse ScriptedResponse::chat_completion(std::string_view content, std::string_view model) {
  json body = {
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion"},
      {"model", model},
      {"choices", json::array({{{"index", 0},
                                {"message", {{"role", "assistant"}, {"content", content}}},
                                {"finish_reason", "stop"}}})},
      {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}},
  };
  return json_answer(200, body);
}

namespace {

/// A socket on every address: IPv6 "::" taking IPv4 too where the machine
/// has IPv6, else IPv4 "0.0.0.0".
int bind_all_addresses() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    // Turning IPV6_V6ONLY off lets the one socket take IPv4 clients as well. If the socket cannot
    // be made or bound, the IPv4 path below is tried.
    int no = 0;
    int yes = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
  }
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fd;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int bind_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fd;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

FakeProvider::FakeProvider(Listen where) {
  listen_fd_ = where == Listen::AllAddresses ? bind_all_addresses() : bind_loopback();
  if (listen_fd_ < 0 || ::listen(listen_fd_, 64) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error(std::string("fake provider bind: ") + std::strerror(errno));
  }
  // sockaddr_storage is large enough for either family, since the socket may be IPv6 or IPv4. The
  // kernel chose the port at bind, and the family decides which field holds it.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeProvider::~FakeProvider() {
  {
    // The flag is set under mutex_ so that a thread about to wait on changed_ cannot miss it.
    // Shutdown ends blocked socket calls, and the notify below wakes scripted delays and stalls.
    std::lock_guard lock(mutex_);
    stopping_.store(true);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    // The threads are moved out and joined without the lock, because each serve() needs mutex_ to
    // remove its descriptor before it can finish. The acceptor has already ended, so no new ones
    // are added.
    connections.swap(connections_);
  }
  for (auto& thread : connections) thread.join();
  ::close(listen_fd_);
}

std::string FakeProvider::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeProvider::base_url() const { return origin() + "/v1"; }

void FakeProvider::on(std::string method, std::string path, ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  // A standing answer serves any number of requests and is replaced by a later call with the same
  // key.
  standing_[route_key(method, path)] = std::move(response);
}

void FakeProvider::queue(std::string method, std::string path, ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  // Queued answers are used once each, in the order added, and come before the standing one.
  queued_[route_key(method, path)].push_back(std::move(response));
}

void FakeProvider::set_responder(std::function<std::optional<ScriptedResponse>(const RecordedRequest&)> responder) {
  std::lock_guard lock(mutex_);
  // pick() runs the responder with mutex_ held, so a slow one delays every other connection, and
  // calling back into methods such as requests() would take the same mutex again on the same
  // thread.
  responder_ = std::move(responder);
}

std::vector<RecordedRequest> FakeProvider::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<RecordedRequest> FakeProvider::requests_to(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& request : log_) {
    if (request.method == method && request.path == path) out.push_back(request);
  }
  return out;
}

bool FakeProvider::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts everything logged since the start, not since this call, so it returns at once when
  // enough requests have already arrived. False means the timeout passed first.
  return changed_.wait_for(lock, timeout, [&] { return log_.size() >= count; });
}

void FakeProvider::release_stalls() {
  {
    std::lock_guard lock(mutex_);
    // Each hold() remembers the number it started with, so this frees only the stalls already
    // waiting. One that begins later sees the new number and waits for the next call.
    ++stall_generation_;
  }
  changed_.notify_all();
}

size_t FakeProvider::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

bool FakeProvider::wait_for_abandoned(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return abandoned_ >= count; });
}

std::string FakeProvider::refused_origin() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("refused origin socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Bound but never listening: the port is ours, and a connect is refused.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("refused origin bind: ") + std::strerror(errno));
  }
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

void FakeProvider::accept_loop() {
  while (!stopping_.load()) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    int ready = ::poll(&pfd, 1, kPollSliceMs);
    if (ready <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Second check, now under the lock the destructor uses to set the flag: a connection accepted
    // during shutdown is closed here instead of starting a thread nobody would shut down.
    if (stopping_.load()) {
      ::close(fd);
      break;
    }
    open_fds_.insert(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeProvider::serve(int fd) {
  // Lives as long as the connection, since bytes read beyond one request are the beginning of the
  // next.
  std::string buffer;
  while (!stopping_.load()) {
    auto request = read_request(fd, buffer, stopping_);
    if (!request) break;
    ScriptedResponse response = pick(*request);
    {
      std::lock_guard lock(mutex_);
      // The request is moved away, so pick() has to come before this. Logging comes before
      // answering, so a client that has its answer can rely on the request being in the log.
      log_.push_back(std::move(*request));
    }
    changed_.notify_all();
    if (!answer(fd, response)) break;
  }
  std::lock_guard lock(mutex_);
  open_fds_.erase(fd);
  ::close(fd);
}

ScriptedResponse FakeProvider::pick(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  if (responder_) {
    // A responder that returns nullopt declines, and the choice falls through to the queue, then
    // the standing answer, then a 404 that names the unmatched key.
    if (auto scripted = responder_(request)) return std::move(*scripted);
  }
  std::string key = route_key(request.method, request.path);
  if (auto queued = queued_.find(key); queued != queued_.end() && !queued->second.empty()) {
    ScriptedResponse response = std::move(queued->second.front());
    queued->second.pop_front();
    return response;
  }
  if (auto standing = standing_.find(key); standing != standing_.end()) return standing->second;
  return ScriptedResponse::json_answer(404, {{"error", {{"message", "no scripted answer for " + key}}}});
}

bool FakeProvider::sleep_unless_stopped(std::chrono::milliseconds duration) {
  if (duration.count() <= 0) return !stopping_.load();
  std::unique_lock lock(mutex_);
  // changed_ is also notified for new requests and released stalls. The predicate sends the thread
  // back to sleep after those, so only stopping ends the delay early.
  return !changed_.wait_for(lock, duration, [&] { return stopping_.load(); });
}

bool FakeProvider::hold(int fd) {
  auto deadline = std::chrono::steady_clock::now() + kStallLimit;
  std::unique_lock lock(mutex_);
  // Taken under the lock, so a release_stalls() that happens after this point is always seen as a
  // change.
  uint64_t generation = stall_generation_;
  while (!stopping_.load() && stall_generation_ == generation && std::chrono::steady_clock::now() < deadline) {
    if (peer_closed(fd)) {
      ++abandoned_;
      lock.unlock();
      changed_.notify_all();
      return false;
    }
    // Waits in short slices because a client hanging up does not notify changed_; only the
    // peer_closed check on the next round finds it.
    changed_.wait_for(lock, std::chrono::milliseconds(kPollSliceMs));
  }
  // True after a release or once the time limit has passed, so a held chunk is then sent. False
  // while stopping, which closes the connection.
  return !stopping_.load();
}

bool FakeProvider::send_chunks(int fd, const ScriptedResponse& response) {
  bool chunked = response.framing == ScriptedResponse::Framing::Chunked;
  for (const auto& chunk : response.chunks) {
    // For each chunk the delay comes first, then the hold, then the data. A client that leaves
    // during the hold is counted as abandoned and gets nothing more.
    if (!sleep_unless_stopped(chunk.delay)) return false;
    if (chunk.hold && !hold(fd)) return false;
    if (!send_all(fd, chunked ? chunk_frame(chunk.data) : chunk.data)) return false;
  }
  for (size_t index = 0; response.more; ++index) {
    std::optional<std::string> piece = response.more(index);
    if (!piece) break;
    if (!sleep_unless_stopped(response.more_gap)) return false;
    // A failed send is how an endless stream finds out that the client has gone. It is counted and
    // announced so that wait_for_abandoned() can return.
    if (!send_all(fd, chunked ? chunk_frame(*piece) : *piece)) {
      {
        std::lock_guard lock(mutex_);
        ++abandoned_;
      }
      changed_.notify_all();
      return false;
    }
  }
  // Returning without the final zero-size chunk makes a chunked client see a body cut short,
  // either by an orderly close or by a reset.
  if (!response.end_stream) {
    if (response.reset_at_end) arm_reset(fd);
    return false;
  }
  if (!chunked) return false;  // the close is the end of the body
  // The zero-size chunk completes the body, and the connection then stays open for another request
  // unless the script asks to close.
  return send_all(fd, "0\r\n\r\n") && !response.close_after;
}

/// Sends one scripted answer; false when the connection must close.
bool FakeProvider::answer(int fd, const ScriptedResponse& response) {
  switch (response.kind) {
    case ScriptedResponse::Kind::CloseWithoutAnswer:
      return false;
    case ScriptedResponse::Kind::Reset:
      arm_reset(fd);
      return false;
    case ScriptedResponse::Kind::Stall:
      // The result is ignored: released, abandoned or timed out, the connection closes without a
      // byte of answer.
      hold(fd);
      return false;
    case ScriptedResponse::Kind::Answer:
      break;
  }
  if (!sleep_unless_stopped(response.delay_before_head)) return false;
  if (!send_all(fd, head_text(response))) return false;
  // Without pieces the body goes out in one go, matching the Content-Length that head_text has
  // just announced.
  if (response.chunks.empty() && !response.more) return send_all(fd, response.body) && !response.close_after;
  return send_chunks(fd, response);
}

}  // namespace fakes
