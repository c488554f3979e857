// The personal-WeChat QR login: ask iLink for a login QR code, keep the login
// in progress in the settings, poll its scan status, and on confirmation save
// the bot token into the channel's credentials and restart the worker.
//
//   no login state -> start: QR shown (state stored) -> status: waiting |
//   scanned | expired -> confirmed with a bot token: credentials saved,
//   channel "connected", worker restarted -> every later status: confirmed
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace app {
class CommandTable;
struct Call;
}  // namespace app

namespace wechat_personal_worker {

/// Time limits of the two iLink requests; the status request's limit is an
/// answer ("waiting"), not a failure.
inline constexpr std::chrono::milliseconds kQrCodeTimeout{45000};
inline constexpr std::chrono::milliseconds kScanStatusTimeout{40000};

/// Tests shorten the status request's limit; nullopt restores it.
void set_scan_status_timeout_for_testing(std::optional<std::chrono::milliseconds> limit);

/// "waiting", "scanned", "confirmed" or "expired" for a raw iLink status.
std::string normalize_login_status(std::string_view raw);
/// The display text of a normalised status.
std::string login_status_text(std::string_view status, bool zh);

/// The first usable value among the paths ("a" or "data.a"): a non-blank
/// string (trimmed) or an integer (in decimal).
std::optional<std::string> first_text_at_paths(const json& value, std::initializer_list<std::string_view> paths);

Result<json> start_login(const app::Call& call);
Result<json> login_status(const app::Call& call);

/// Installs start_wechat_personal_login and get_wechat_personal_login_status.
void register_login_commands(app::CommandTable& table);

}  // namespace wechat_personal_worker
