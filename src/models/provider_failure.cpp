// The plain-words failure of a provider request.
#include "models/provider_failure.h"

#include "i18n/catalogue.h"
#include "i18n/outbound_refusal.h"
#include "platform/http_client.h"
#include "platform/text.h"

namespace chat {

namespace {

// Turns a failed transfer into the error the user reads. provider_failure first words a refused
// address when the refusal detail is present, then asks failure_key for a catalogue key. An empty
// key returns the client's error unchanged; otherwise the sentence is filled with the idle seconds
// or with the address shortened by provider_address_for_display.
constexpr size_t kMaxAddressChars = 200;

/// Whole seconds, rounded up, so a bound below one second never reads "0".
int64_t whole_seconds(std::chrono::milliseconds bound) { return (bound.count() + 999) / 1000; }

/// The catalogue key for a failure this file words, or "" for one it leaves
/// to the client's text.
std::string_view failure_key(const http::TransferInfo& info) {
  switch (info.failure) {
    case http::FailureKind::Connect:
      switch (info.connect_step) {
        case http::ConnectStep::Resolve: return "chat.provider.unresolved";
        case http::ConnectStep::Tls:
          return info.issuer_unknown ? "chat.provider.untrustedIssuer" : "chat.provider.tls";
        case http::ConnectStep::Reach:
        case http::ConnectStep::Unknown: return "chat.provider.unreachable";
      }
      // Reached only by a step value outside the listed enumerators; without it control would run
      // on into the Timeout case.
      return "chat.provider.unreachable";
    case http::FailureKind::Timeout: return "chat.provider.timedOut";
    case http::FailureKind::Transport: return "chat.provider.noAnswer";
    case http::FailureKind::Body: return "chat.provider.brokeOff";
    case http::FailureKind::InvalidRequest: return "chat.provider.badAddress";
    case http::FailureKind::IdleTimeout: return "chat.providerSilent";
    case http::FailureKind::None:
    case http::FailureKind::Cancelled:
    case http::FailureKind::TooLarge:
    // AddressRefused gets this far only when no refusal detail was set, and then keeps the
    // client's text.
    case http::FailureKind::AddressRefused: return "";
  }
  return "";
}

}  // namespace

std::string provider_address_for_display(std::string_view base_url) {
  std::string_view rest = text::trim_view(base_url);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string out;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    out.append(rest.substr(0, scheme_end + 3));
    rest.remove_prefix(scheme_end + 3);
    auto authority = rest.substr(0, rest.find('/'));
    // Searches only up to the first "/", so an "@" in the path stays; the last "@" counts, so user
    // information that itself holds one is removed whole.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  }
  out.append(rest);
  while (!out.empty() && out.back() == '/') out.pop_back();
  std::string shown = text::to_valid_utf8(out);
  if (text::char_count(shown) <= kMaxAddressChars) return shown;
  // 199 characters plus the ellipsis make exactly 200.
  return text::take_chars(shown, kMaxAddressChars - 1) + "\u2026";
}

Error provider_failure(bool is_zh, const http::TransferInfo& info, Error client_error,
                       const ProviderTimeouts& timeouts, std::string_view base_url) {
  if (info.failure == http::FailureKind::AddressRefused && info.refusal) {
    return fail(i18n::outbound_refusal(is_zh, info.refused_address, *info.refusal));
  }
  const std::string_view key = failure_key(info);
  if (key.empty()) return client_error;
  if (info.failure == http::FailureKind::IdleTimeout) {
    // An idle bound of 180000 ms reads as 180 seconds, one of 250 ms as 1.
    return fail(i18n::format_with_int(is_zh, key, "seconds", whole_seconds(timeouts.idle)));
  }
  std::string sentence = i18n::format_with_text(is_zh, key, "address", provider_address_for_display(base_url));
  if (info.failure == http::FailureKind::Timeout) {
    // Of the sentences with an address, only this one also names a duration, taken from the
    // connect bound.
    sentence = i18n::replace_placeholder(sentence, "{seconds}", std::to_string(whole_seconds(timeouts.connect)));
  }
  return fail(std::move(sentence));
}

}  // namespace chat
