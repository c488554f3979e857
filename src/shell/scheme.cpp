// Serves app://veltrin/… from the asset table, decompressing per request.
#include "shell/scheme.h"

#include <string>

#include <libsoup/soup.h>

#include "logs/log.h"
#include "shell/shell_context.h"

namespace shell {

namespace {

struct SchemeData {
  std::span<const assets::Asset> table;
};

void finish_not_found(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

bool has_app_host(WebKitURISchemeRequest* request) {
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return false;
  const char* host = g_uri_get_host(uri);
  bool ok = host != nullptr && std::string_view(host) == kAppHost && g_uri_get_port(uri) == -1 &&
            g_uri_get_userinfo(uri) == nullptr;
  g_uri_unref(uri);
  return ok;
}

void serve(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto* data = static_cast<const SchemeData*>(user_data);
  if (!has_app_host(request)) {
    finish_not_found(request, std::string("unknown host: ") + webkit_uri_scheme_request_get_uri(request));
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto found = assets::lookup(data->table, path != nullptr ? path : "");
  if (!found.ok()) {
    logs::warn("boot", found.error());
    finish_not_found(request, found.error());
    return;
  }
  auto* body = new std::string(std::move(found->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, found->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // The content type above only steers WebKit's own loader; fetch() reads
  // the response headers, which must say it too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", found->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, std::span<const assets::Asset> table) {
  auto* data = new SchemeData{table};
  webkit_web_context_register_uri_scheme(context, kAppScheme, serve, data,
                                         [](gpointer p) { delete static_cast<SchemeData*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
}

}  // namespace shell
