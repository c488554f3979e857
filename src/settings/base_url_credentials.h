// Credentials inside a provider's base address ("https://user:pass@host/v1")
// are secrets like the API key: the user information is sealed in place with
// the install's secret store before the address is written (the rest stays
// readable), opened only where a request is built, and masked in every
// answer to the page. A masked address sent back unchanged keeps the stored
// credentials.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace settings {

/// The user information of an address ("user:pass" in
/// "https://user:pass@host/"), or the empty text when it has none.
std::string base_url_user_info(std::string_view url);

/// Stored text for an address about to be written: its user information
/// sealed in place ("https://enc:v1:…@host/v1", "/" of the sealed text
/// written as %2F). An address without user information, or whose user
/// information is already sealed, is returned unchanged. Fails when the
/// secret store cannot be loaded.
Result<std::string> seal_base_url(const sqlite::Connection& connection, std::string_view url);

/// The address to send for stored text: sealed user information opened;
/// clear text from older rows passes unchanged. Fails when the store cannot
/// be loaded or the sealed part does not open under this install's key.
Result<std::string> open_base_url(const sqlite::Connection& connection, std::string_view stored);

/// As open_base_url, but credentials that cannot be opened are left out
/// (the address without user information) and a warning is logged; `lost`,
/// when given, is set to true in that case and left alone otherwise.
std::string open_base_url_or_bare(const sqlite::Connection& connection, std::string_view stored,
                                  bool* lost = nullptr);

/// The address as the page shows it: user information (sealed or clear)
/// replaced by bullets; an address without it unchanged.
std::string mask_base_url(std::string_view url);

/// The address a form sent, resolved against the stored one (clear text):
/// the masked form of the stored address means "keep it"; anything else is
/// a new address.
std::string resolve_submitted_base_url(std::string_view submitted, std::string_view stored_clear);

/// Seals clear user information left in provider rows and the legacy
/// setting by older versions; run once at start. Rows without user
/// information are not written.
Status seal_stored_base_urls(const sqlite::Connection& connection);

}  // namespace settings
