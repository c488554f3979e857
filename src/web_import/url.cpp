// URL parsing, serialisation and resolution over GLib's GUri.
#include "web_import/url.h"

#include <glib.h>

#include <memory>

#include "platform/text.h"

namespace web_import {

namespace {

constexpr GUriFlags kParseFlags =
    static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE | G_URI_FLAGS_PARSE_RELAXED);

struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

std::optional<std::string> component(const char* value) {
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string take_error(GError* error, std::string_view fallback) {
  std::string message = error != nullptr ? error->message : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  return message;
}

/// Bytes that a URL may not carry raw (blanks, controls, quotes, angle
/// brackets, non-ASCII) percent-encoded, the way browsers send them; the
/// relaxed parser lets them through and curl would refuse them.
std::string escape_unsafe(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    bool unsafe = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`';
    if (!unsafe) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

std::optional<std::string> escaped(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return escape_unsafe(*value);
}

}  // namespace

Result<Url> Url::parse(std::string_view text) {
  std::string owned(text);
  if (g_uri_peek_scheme(owned.c_str()) == nullptr) return fail("relative URL without a base");
  GError* error = nullptr;
  UriPtr uri(g_uri_parse(owned.c_str(), kParseFlags, &error));
  if (!uri) return fail(take_error(error, "invalid URL"));
  Url url;
  url.scheme_ = text::ascii_lower(g_uri_get_scheme(uri.get()));
  url.userinfo_ = component(g_uri_get_userinfo(uri.get()));
  if (auto host = component(g_uri_get_host(uri.get()))) {
    std::string lowered = text::ascii_lower(*host);
    url.host_ = lowered.find(':') != std::string::npos ? "[" + lowered + "]" : lowered;
  }
  if (url.is_http() && (!url.host_ || *url.host_ == "")) return fail("empty host");
  url.port_ = g_uri_get_port(uri.get());
  url.path_ = escape_unsafe(g_uri_get_path(uri.get()));
  if (url.path_.empty() && url.host_) url.path_ = "/";
  url.query_ = escaped(component(g_uri_get_query(uri.get())));
  url.fragment_ = escaped(component(g_uri_get_fragment(uri.get())));
  url.rebuild();
  return url;
}

std::optional<Url> Url::resolve(std::string_view reference) const {
  UriPtr base(g_uri_parse(serialized_.c_str(), kParseFlags, nullptr));
  if (!base) return std::nullopt;
  std::string owned(reference);
  UriPtr joined(g_uri_parse_relative(base.get(), owned.c_str(), kParseFlags, nullptr));
  if (!joined) return std::nullopt;
  char* text = g_uri_to_string(joined.get());
  std::string serialised = text != nullptr ? text : "";
  g_free(text);
  auto parsed = Url::parse(serialised);
  if (!parsed.ok()) return std::nullopt;
  return parsed.take_value();
}

Url Url::without_fragment() const {
  Url copy = *this;
  copy.fragment_.reset();
  copy.rebuild();
  return copy;
}

Url Url::with_path(std::string_view path) const {
  Url copy = *this;
  copy.path_ = std::string(path);
  copy.query_.reset();
  copy.fragment_.reset();
  copy.rebuild();
  return copy;
}

void Url::rebuild() {
  std::string bare_host;
  if (host_) {
    bare_host = *host_;
    if (bare_host.size() >= 2 && bare_host.front() == '[') bare_host = bare_host.substr(1, bare_host.size() - 2);
  }
  char* text = g_uri_join(static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE), scheme_.c_str(), userinfo_ ? userinfo_->c_str() : nullptr,
                          host_ ? bare_host.c_str() : nullptr, port_, path_.c_str(),
                          query_ ? query_->c_str() : nullptr, fragment_ ? fragment_->c_str() : nullptr);
  serialized_ = text != nullptr ? text : "";
  g_free(text);
}

}  // namespace web_import
