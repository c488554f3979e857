// Sealing, opening and masking the user information of provider addresses.
#include "settings/base_url_credentials.h"

#include <vector>

#include "logs/log.h"
#include "platform/secret_store.h"
#include "platform/shown_url.h"
#include "platform/sqlite.h"

namespace settings {

namespace {

/// What the page sees in place of user information: nothing of it, since a
/// user name alone may be a token.
constexpr std::string_view kMaskedUserInfo = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
constexpr std::string_view kSealedStart = "enc:v1:";

std::string join(const http::UserInfoParts& parts, std::string_view user_info) {
  return std::string(parts.head) + std::string(user_info) + "@" + std::string(parts.rest);
}

/// Sealed text is Base64 and "/" would end the address's authority.
std::string escape_slashes(std::string_view sealed) {
  std::string out;
  for (char c : sealed) {
    if (c == '/') {
      out += "%2F";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string unescape_slashes(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 3) == "%2F") {
      out.push_back('/');
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool is_sealed_user_info(std::string_view user_info) { return user_info.starts_with(kSealedStart); }

/// Seals the clear user information of the rows `select` finds (id, address)
/// through `update` (?1 id, ?2 address).
Status seal_rows(const sqlite::Connection& connection, const std::string& select, const std::string& update) {
  auto rows = TRY(connection.query_all(select, [](const sqlite::Statement& row) {
    return std::pair(row.column_text(0), row.column_text(1));
  }));
  for (const auto& [id, stored] : rows) {
    std::string sealed = TRY(seal_base_url(connection, stored));
    if (sealed != stored) TRY(connection.execute(update, id, sealed));
  }
  return {};
}

}  // namespace

std::string base_url_user_info(std::string_view url) { return std::string(http::split_user_info(url).user_info); }

Result<std::string> seal_base_url(const sqlite::Connection& connection, std::string_view url) {
  http::UserInfoParts parts = http::split_user_info(url);
  if (!parts.has_user_info || parts.user_info.empty() || is_sealed_user_info(parts.user_info)) return std::string(url);
  auto store = TRY(secrets::for_connection(connection));
  return join(parts, escape_slashes(TRY(store->seal(parts.user_info))));
}

Result<std::string> open_base_url(const sqlite::Connection& connection, std::string_view stored) {
  http::UserInfoParts parts = http::split_user_info(stored);
  if (!parts.has_user_info || !is_sealed_user_info(parts.user_info)) return std::string(stored);
  auto store = TRY(secrets::for_connection(connection));
  return join(parts, TRY(store->open(unescape_slashes(parts.user_info))));
}

std::string open_base_url_or_bare(const sqlite::Connection& connection, std::string_view stored, bool* lost) {
  auto opened = open_base_url(connection, stored);
  if (opened.ok()) return opened.take_value();
  if (lost != nullptr) *lost = true;
  logs::warn("boot", "the credentials of a provider address could not be opened: " + opened.error());
  http::UserInfoParts parts = http::split_user_info(stored);
  return std::string(parts.head) + std::string(parts.rest);
}

std::string mask_base_url(std::string_view url) {
  http::UserInfoParts parts = http::split_user_info(url);
  if (!parts.has_user_info || parts.user_info.empty()) return std::string(url);
  return join(parts, kMaskedUserInfo);
}

std::string resolve_submitted_base_url(std::string_view submitted, std::string_view stored_clear) {
  if (!http::split_user_info(stored_clear).user_info.empty() && submitted == mask_base_url(stored_clear)) {
    return std::string(stored_clear);
  }
  return std::string(submitted);
}

Status seal_stored_base_urls(const sqlite::Connection& connection) {
  TRY(seal_rows(connection, "SELECT id, base_url FROM model_providers WHERE base_url LIKE '%@%'",
                "UPDATE model_providers SET base_url = ?2 WHERE id = ?1"));
  TRY(seal_rows(connection, "SELECT key, value FROM app_settings WHERE key = 'model_base_url' AND value LIKE '%@%'",
                "UPDATE app_settings SET value = ?2 WHERE key = ?1"));
  return {};
}

}  // namespace settings
