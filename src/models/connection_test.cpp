// The connection test: check the form, ping the chat endpoint, probe and
// store the capabilities.
#include "models/connection_test.h"

#include "app/app_state.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "platform/clock.h"
#include "platform/endpoint_url.h"
#include "platform/http_client.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "settings/api_keys.h"
#include "settings/base_url_credentials.h"

namespace settings {

namespace {

// Carries what prepare read under the lock past the end of that lock. The settings start as a copy
// of the form; only the key and the address are then replaced.
struct Prepared {
  ModelSettings settings;
  bool is_zh = false;
};

/// The language of every message, and the key and address the form stands
/// for: a masked key, or an address with masked credentials, is replaced by
/// the stored one it masks.
Result<Prepared> prepare(AppState& state, const ModelSettings& form) {
  // The guard lives until prepare returns, so the database is free again before the first request
  // goes out.
  auto db = TRY(state.db.lock());
  Prepared prepared{form, i18n::ui_language_is_zh(*db)};
  const std::string submitted = text::trim(form.apiKey);
  const std::string provider_id = text::trim(form.providerId.value_or(""));
  std::string stored;
  std::string stored_url;
  // A named provider whose row cannot be read leaves both stored values empty; there is no
  // fallback to the active provider, whose key belongs to another entry.
  if (!provider_id.empty()) {
    auto row = get_provider_by_id(*db, provider_id);
    if (row.ok()) {
      stored = open_api_key_or_empty(*db, row->apiKey);
      stored_url = open_base_url_or_bare(*db, row->baseUrl);
    }
  } else {
    ModelSettings active = load_active_model_settings(*db);
    stored = active.apiKey;
    stored_url = active.baseUrl;
  }
  // Model, provider id and temperature stay as typed, which is why later steps trim the model and
  // the id themselves.
  prepared.settings.apiKey = resolve_submitted_key(submitted, stored);
  prepared.settings.baseUrl = resolve_submitted_base_url(text::trim(form.baseUrl), stored_url);
  return prepared;
}

// Expects the resolved settings, not the raw form. The first blank value in the order address,
// key, model decides the message, so a wholly empty form reports the address.
Status check_form(const ModelSettings& settings, bool is_zh) {
  auto required = [&](std::string_view value, std::string_view key) -> Status {
    if (text::is_blank(value)) return fail(std::string(i18n::lookup(is_zh, key)));
    return {};
  };
  TRY(required(settings.baseUrl, "common.required.baseUrl"));
  TRY(required(settings.apiKey, "common.required.apiKey"));
  TRY(required(settings.model, "common.required.model"));
  return {};
}

// The form's temperature is not sent: the ping uses fixed values and at most 8 answer tokens, to
// keep it small.
Status ping_chat_endpoint(const http::Client& client, const ModelSettings& settings, std::chrono::milliseconds timeout) {
  sorted_json body = {
      {"max_tokens", 8},
      {"messages", sorted_json::array({{{"content", "ping"}, {"role", "user"}}})},
      {"model", text::trim(settings.model)},
      {"stream", false},
      {"temperature", 0.0},
  };
  http::Request request;
  request.named_by = http::NamedBy::User;
  request.method = "POST";
  request.url = http::endpoint_url(settings.baseUrl, "/chat/completions");
  request.json_body(body).bearer(text::trim(settings.apiKey));
  request.total_timeout = timeout;
  // Two failures are kept apart: without a response the client's error is passed on here, while an
  // answer such as status 401 becomes an "HTTP" message with its body.
  auto response = TRY(client.send(request));
  if (!response.is_success()) return fail("HTTP " + http::status_text(response.status) + ": " + response.body);
  return {};
}

// Takes the lock anew, since none is held during the probes. A row deleted meanwhile matches
// nothing, which SQLite does not treat as an error. The new updated_at also moves the provider
// ahead of others with the same default mark in query_active_provider.
Status store_capabilities(AppState& state, const std::string& provider_id, const ModelProviderCapabilities& found) {
  auto db = TRY(state.db.lock());
  TRY(db->execute("UPDATE model_providers SET capabilities_json = ?2, updated_at = ?3 WHERE id = ?1", provider_id,
                  capabilities::serialize_capabilities(found), util::now_ms()));
  return {};
}

}  // namespace

Result<std::string> test_model_connection(AppState& state, const ModelSettings& form,
                                          const ConnectionTestTimeouts& timeouts) {
  Prepared prepared = TRY(prepare(state, form));
  const ModelSettings& settings = prepared.settings;
  TRY(check_form(settings, prepared.is_zh));
  if (!state.http_client) return fail("the HTTP client is not available");
  TRY(ping_chat_endpoint(*state.http_client, settings, timeouts.chat));
  ModelProviderCapabilities found =
      capabilities::probe_capabilities(*state.http_client, settings, prepared.is_zh, timeouts.probe);
  const std::string provider_id = text::trim(settings.providerId.value_or(""));
  // Without an id no row is named to hold the record, so the probe result is dropped.
  if (!provider_id.empty()) TRY(store_capabilities(state, provider_id, found));
  return std::string(i18n::lookup(prepared.is_zh, "settings.connection.success"));
}

}  // namespace settings
