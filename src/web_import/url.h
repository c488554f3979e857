// Absolute http(s)-style URLs for the web importer: parsing, the serialised
// form that crawl keys and page addresses use, and link resolution. Built on
// GLib's GUri; percent-escapes of the input are kept as they stand.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace web_import {

class Url {
 public:
  /// Parses `text` (used as given; callers trim) as an absolute URL. A text
  /// without a scheme fails with "relative URL without a base"; any other
  /// refusal with the parser's own description. Scheme and host come out in
  /// lower case, a default port is dropped, an empty path of http(s) is "/".
  static Result<Url> parse(std::string_view text);

  /// `reference` (an href value) resolved against this URL by RFC 3986;
  /// none when the result is no valid absolute URL.
  std::optional<Url> resolve(std::string_view reference) const;

  const std::string& serialized() const { return serialized_; }
  const std::string& scheme() const { return scheme_; }
  /// The host as the serialisation writes it (IPv6 in brackets, no port);
  /// none for URLs without one.
  const std::optional<std::string>& host() const { return host_; }
  /// The path as serialised: percent-encoded, without query or fragment.
  const std::string& path() const { return path_; }
  bool is_http() const { return scheme_ == "http" || scheme_ == "https"; }

  /// This URL without its fragment.
  Url without_fragment() const;
  /// This URL with its path replaced and its query and fragment removed.
  Url with_path(std::string_view path) const;

 private:
  void rebuild();

  std::string scheme_;
  std::optional<std::string> userinfo_;
  std::optional<std::string> host_;
  int port_ = -1;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string serialized_;
};

}  // namespace web_import
