// The proxy the user's environment names for outgoing web requests, read the
// way curl reads it: http_proxy (lower case only: a web server's CGI
// environment lets a request set HTTP_PROXY), https_proxy or HTTPS_PROXY,
// then all_proxy or ALL_PROXY, and the bypass list in no_proxy or NO_PROXY.
// The lower-case spelling wins; an empty value counts as unset.
//
// The user chose that proxy, so it may be on this machine (local proxy
// clients listen on 127.0.0.1); what the outbound rule judges behind it is
// the target the proxy is asked for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace user_proxy {

enum class Kind {
  Http,    // plain HTTP proxy: CONNECT for tunnels, absolute-form requests
  Https,   // the same over TLS to the proxy
  Socks4,  // SOCKS 4a: the proxy resolves the name
  Socks5,  // SOCKS 5 with the name sent to the proxy
};

struct Proxy {
  Kind kind = Kind::Http;
  std::string host;  // a name or a numeric address, without brackets
  int port = 0;
  std::string user;  // percent-decoded; empty when none
  std::string password;
  /// Whether the user asked for names to be resolved by the proxy
  /// (http://, https://, socks4a://, socks5h://) rather than here
  /// (socks4://, socks5://).
  bool resolves_names = true;
  /// The proxy as a URL for curl, credentials included. The SOCKS forms
  /// that resolve the target here (socks4://, socks5://) become the ones
  /// that send the name (socks4a://, socks5h://): the rule resolves and
  /// checks the target itself, and a second resolution here could answer
  /// differently.
  std::string url;
  /// The same proxy for a target handed over as a numeric address (the
  /// address the rule checked): socks4:// and socks5://, with which curl
  /// sends a numeric target as an address; `url` for the HTTP kinds.
  std::string by_address_url;
  /// "scheme://host:port" without credentials, for messages.
  std::string display;
};

/// Parses a proxy variable's value as curl does: "[scheme://][user[:password]@]
/// host[:port][/]", the scheme http when none is given, the port 1080 (443
/// for https) when none is given. Fails for an unknown scheme or a value
/// that is no address, with a text naming the problem but not the value.
Result<Proxy> parse(std::string_view text);

/// The proxy the user's variables name for requests whose address has
/// `scheme` ("http" or "https"), whatever their host; nothing when none is
/// set. Fails when the variable that applies does not parse, naming it.
Result<std::optional<Proxy>> for_scheme(std::string_view scheme);

/// The user's bypass list (no_proxy, then NO_PROXY); empty when unset.
std::string bypass_list();

/// Whether `host` (a name or a numeric address, IPv6 in brackets or not) is
/// in the bypass list as curl matches it: "*" alone bypasses everything; a
/// name matches itself and every name below it ("example.com" and
/// ".example.com" both match "www.example.com", not "badexample.com"),
/// ignoring case and a final dot; a numeric address matches an equal one or
/// a CIDR range ("10.0.0.0/8").
bool bypassed(std::string_view host, std::string_view list);

/// for_scheme(scheme) unless `host` is bypassed.
Result<std::optional<Proxy>> for_request(std::string_view scheme, std::string_view host);

}  // namespace user_proxy
