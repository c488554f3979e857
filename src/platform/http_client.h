// The HTTP client every outgoing caller shares (model providers, knowledge
// services, channel platforms, downloads). One libcurl easy handle per
// request, so concurrent requests from any thread are safe; each request
// carries its own time-outs, streaming and cancellation hooks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/net_address.h"
#include "platform/result.h"

namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;

/// One part of a multipart/form-data body: inline data or a file's contents.
struct MultipartPart {
  std::string name;
  std::string data;                      // used when file_path is empty
  std::string file_path;                 // real byte path; read by curl when set
  std::optional<std::string> file_name;  // the part's filename= attribute
  std::optional<std::string> content_type;
};

/// The status line and headers of the final response (after redirects).
struct ResponseHead {
  int status = 0;
  Headers headers;  // names lower-cased, values trimmed, in received order

  /// First value of a header (name compared case-insensitively).
  std::optional<std::string> header(std::string_view name) const;
};

/// Which peers the connections of a request may reach, judged on the numeric
/// address each connection is about to use (after name resolution, and again
/// at every redirect), and once more on the connected socket's peer before
/// any request byte is sent, so neither a name nor a redirect can route
/// around it. Internal means `net::peer_kind`: loopback, private, link-local,
/// carrier NAT, benchmarking, multicast, reserved and their IPv6 kin, and
/// every address of this machine's interfaces.
///
/// Behind the user's proxy (the proxy variables, `user_proxy`) the
/// connection to the proxy is the user's own choice and is made wherever the
/// proxy is; the rule then judges the target the proxy is asked for: its
/// numeric address, or every address its name resolves to here, before the
/// connection to the proxy is made. How the proxy is then asked for it
/// depends on who named the target (NamedBy).
class AddressRule {
 public:
  /// For addresses a model or an outside party chose (a page to fetch, an
  /// attachment to download): no internal peer at all.
  static AddressRule public_only();
  /// For addresses the user configured (a provider, a knowledge service, an
  /// update source): the first connection decides. An internal first peer is
  /// the user's own choice and the exchange may stay there; once a public
  /// peer was reached, no connection may go to an internal one. Copies share
  /// what was decided, so the follow-up requests of one task (the package a
  /// manifest names, the pages of a crawl) keep the rule of its start.
  static AddressRule user_chosen();

  /// Whether a connection to `ip` (numeric) and `port` may be made; the first
  /// call on a user_chosen rule records where it started.
  bool admits(const std::string& ip, int port) const;
  /// The same for a peer already judged (a connected socket's peer).
  bool admits(net::PeerKind kind) const;
  /// Whether a request may go through the user's proxy to a host whose name
  /// does not resolve here, so that none of its addresses can be checked:
  /// never on a public_only rule; on a user_chosen one only as the task's
  /// first peer (the user's own address), after which it counts as public.
  bool admits_unresolved() const;
  /// True for a rule made by public_only().
  bool is_public_only() const { return public_only_; }

 private:
  enum class Start { Unknown, Internal, Public };
  explicit AddressRule(bool public_only)
      : public_only_(public_only), start_(std::make_shared<std::atomic<Start>>(Start::Unknown)) {}

  bool public_only_;
  std::shared_ptr<std::atomic<Start>> start_;
};

/// Who named the address a request goes to, which decides how the user's
/// proxy is asked for it.
enum class NamedBy {
  /// A run, a model, a page or another party named it (a page to fetch, an
  /// attachment, a skill package): the proxy is asked for the numeric
  /// address that passed the rule, never for the name, which it would
  /// resolve again and might resolve elsewhere (a name that answers a public
  /// address to the check and an internal one to the proxy).
  Outside,
  /// The user typed or configured it (a provider's base address, a
  /// knowledge service, the update source, a speech model's download), or it
  /// is a service address of the program's own: the proxy is asked for the
  /// name, as any other program of the user's would ask it (an absolute-form
  /// request naming the host, CONNECT host:port, the name sent to a SOCKS
  /// proxy that resolves names), so proxies that allow or log by name see
  /// it and a name only the far side can resolve still works. Only the hops
  /// to the host the request started at go by name; a redirect to another
  /// host is a target the server chose and goes as Outside. A proxy the user
  /// told to resolve here (socks4://, socks5://) is given the address.
  User,
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::vector<MultipartPart> multipart;  // when non-empty, replaces body

  /// Time allowed to establish the connection (TCP and TLS).
  std::chrono::milliseconds connect_timeout{10000};
  /// Time allowed for the whole exchange; zero means no limit.
  std::chrono::milliseconds total_timeout{0};
  /// Longest silence between received bytes once connected; zero means no
  /// limit. Streams use it to give up on a stalled peer.
  std::chrono::milliseconds idle_timeout{0};
  /// Largest response body kept or streamed; zero means no limit.
  uint64_t max_body_bytes = 0;
  bool follow_redirects = true;

  /// Called once the final status and headers are known, before any body.
  /// Returning false ends the exchange there: the answer carries the head and
  /// an empty body, and no failure is reported.
  std::function<bool(const ResponseHead&)> on_head;
  /// When set, body bytes go here as they arrive instead of into the answer's
  /// body. Returning false ends the exchange early, without a failure.
  std::function<bool(std::string_view)> on_chunk;
  /// Polled while the exchange runs; true abandons it at once with the
  /// failure kind Cancelled.
  std::function<bool()> cancelled;
  /// Which peers the exchange may connect to; every request is under one of
  /// the two rules (see AddressRule). A refused connection fails with the
  /// kind AddressRefused when no other address of the peer is left.
  AddressRule addresses = AddressRule::user_chosen();
  /// Who named `url`; callers whose address the user gave say so.
  NamedBy named_by = NamedBy::Outside;

  /// Sets the body to compact JSON and the content type to application/json.
  Request& json_body(const json& value);
  Request& json_body(const sorted_json& value);
  /// Sets an application/x-www-form-urlencoded body from the pairs.
  Request& form_body(const std::vector<std::pair<std::string, std::string>>& fields);
  Request& header(std::string name, std::string value);
  /// "Authorization: Bearer <token>".
  Request& bearer(std::string_view token);
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;  // empty when the body was streamed through on_chunk
  std::string effective_url;
  std::string remote_address;  // the numeric address of the peer that answered (the proxy, behind one)
  int remote_port = 0;

  bool is_success() const { return status >= 200 && status <= 299; }
  std::optional<std::string> header(std::string_view name) const;
};

/// Why an exchange produced no response. Connect: no connection was made
/// (name resolution, refusal, a failed TLS handshake or certificate check).
/// Body: the head came but the body could not be read or decoded.
/// Transport: any other failure before the head.
/// AddressRefused: every address of the peer (or, behind the user's proxy,
/// of the target) was turned down by the request's address rule, before or
/// after the connect.
enum class FailureKind {
  None, Connect, Timeout, IdleTimeout, Cancelled, TooLarge, InvalidRequest, AddressRefused, Body, Transport
};

/// Which step of making a connection failed, for a Connect failure: finding
/// the peer's name, reaching the peer, or the TLS handshake (the
/// certificate check included). Unknown for a proxy's failure and for any
/// failure that is not Connect.
enum class ConnectStep { Unknown, Resolve, Reach, Tls };

/// Filled by `send` when the caller asks for it.
struct TransferInfo {
  FailureKind failure = FailureKind::None;
  ConnectStep connect_step = ConnectStep::Unknown;
  std::string refused_address;  // AddressRefused: the last address turned down (a name that does not resolve here)
  std::optional<net::Refusal> refusal;  // AddressRefused: why (i18n::outbound_refusal words it)
  /// A Tls failure on a certificate whose issuer is not trusted here
  /// (trusted_authorities.h says which variables name one).
  bool issuer_unknown = false;
};

/// Error texts that callers may compare against.
inline constexpr const char* kCancelledText = "request cancelled";

/// How the client words a response body that does not decode as the record
/// its caller expected: "error decoding response body: <the reader's text>".
inline Error decode_error(std::string_view reader_text) {
  return fail("error decoding response body: " + std::string(reader_text));
}

class Client {
 public:
  /// Initialises libcurl for the process (once) and makes a client. Fails
  /// when libcurl cannot be initialised.
  static Result<std::shared_ptr<Client>> create(std::string user_agent = "veltrin");

  /// Runs one exchange to completion on the calling thread. Any status is a
  /// response; only a missing response is a failure, whose text names the
  /// URL and the transport error. TLS peers are always verified; redirects
  /// (http and https only, at most 10) never carry the Authorization header
  /// or cookies to another host. The user's proxy variables are honoured
  /// hop by hop (the proxy for each address's scheme unless the bypass list
  /// names its host). A target named outside is handed to the proxy as the
  /// address the rule checked: an absolute-form request to it with the name
  /// in the Host header for plain http through an HTTP proxy, CONNECT or
  /// SOCKS to it otherwise, TLS still naming the host. A target the user
  /// named goes by its name (NamedBy::User). A proxy variable that does not
  /// parse fails the exchange (InvalidRequest) with a text naming it.
  Result<Response> send(const Request& request, TransferInfo* info = nullptr) const;

 private:
  explicit Client(std::string user_agent) : user_agent_(std::move(user_agent)) {}
  std::string user_agent_;
};

/// The standard reason phrase of a status code, or nullopt for an
/// unregistered code.
std::optional<std::string_view> reason_phrase(int status);
/// "404 Not Found"; "599 <unknown status code>" for unregistered codes.
std::string status_text(int status);

}  // namespace http
