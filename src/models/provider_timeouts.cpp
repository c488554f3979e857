// The failure text of a provider request that ran out of patience.
#include "models/provider_timeouts.h"

#include "i18n/catalogue.h"
#include "platform/http_client.h"

namespace chat {

Error provider_failure(bool is_zh, const http::TransferInfo& info, Error client_error,
                       const ProviderTimeouts& timeouts) {
  if (info.failure != http::FailureKind::IdleTimeout) return client_error;
  // Whole seconds, rounded up, so a bound below one second never reads "0".
  int64_t seconds = (timeouts.idle.count() + 999) / 1000;
  return fail(i18n::format_with_int(is_zh, "chat.providerSilent", "seconds", seconds));
}

}  // namespace chat
