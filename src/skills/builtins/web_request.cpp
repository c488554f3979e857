// Bounded GETs with charset decoding for the web built-ins.
#include "skills/builtins/web_request.h"

#include "i18n/outbound_refusal.h"
#include "platform/charset.h"
#include "platform/env.h"
#include "platform/text.h"

namespace skills::builtins {

namespace {

// The cast to unsigned keeps bytes from 0x80 up, such as UTF-8 text, out of the control range;
// with a signed char they would compare below 0x20 and be refused. Tab passes, while CR, LF and
// NUL fail, so a value cannot break out of its header line.
bool is_valid_header_value(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

Status check_headers(const http::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!is_valid_header_value(value)) return fail("invalid HTTP header value for " + name);
  }
  return {};
}

}  // namespace

std::string network_error_text(const std::string& error, const http::TransferInfo& info, bool is_zh) {
  switch (info.failure) {
    case http::FailureKind::AddressRefused:
      // The refusal detail is optional; without it there is nothing to translate, so the client's
      // own text stands.
      if (!info.refusal) return error;
      return i18n::outbound_refusal(is_zh, info.refused_address, *info.refusal);
    case http::FailureKind::Timeout:
    case http::FailureKind::IdleTimeout:
      return "network timeout";
    case http::FailureKind::Connect:
      return "network connection failed";
    case http::FailureKind::Body:
      return "response decode failed";
    default:
      return error;
  }
}

std::string http_status_failure(int status) { return "HTTP " + std::to_string(status); }

Result<WebResponse> web_get(const std::string& url, const http::Headers& headers, const WebClientSettings& settings) {
  TRY(check_headers(headers));
  auto client = TRY(http::Client::create(settings.userAgent));

  std::string body;
  http::Request request;
  request.url = url;
  request.headers = headers;
  request.connect_timeout = settings.connect;
  request.total_timeout = settings.total;
  request.addresses = settings.addresses;
  request.named_by = settings.named_by;
  request.cancelled = settings.cancelled;
  const size_t cap = settings.maxBodyBytes;
  // Keeps body.size() <= cap, so the subtraction cannot wrap. With a cap of 8 and 6 bytes held, a
  // 5-byte piece adds 2 and returns false; a body of exactly 8 bytes also stops there. The lambda
  // refers to body, which must outlive send().
  request.on_chunk = [&body, cap](std::string_view piece) {
    body.append(piece.substr(0, cap - body.size()));
    return body.size() < cap;
  };
  http::TransferInfo info;
  auto response = client->send(request, &info);
  if (!response.ok()) return fail(network_error_text(response.error(), info, settings.isZh));

  auto content_type = response->header("content-type");
  std::optional<std::string_view> declared;
  // Only a view, so content_type has to stay in scope until decode_body has run.
  if (content_type) declared = *content_type;
  return WebResponse{response->status, charset::decode_body(body, declared)};
}

std::string service_base_url(std::string_view env_name, std::string_view fallback) {
  std::string base(fallback);
  if (auto value = env::get(env_name); value && !text::is_blank(*value)) base = text::trim(*value);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace skills::builtins
