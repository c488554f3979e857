// Reading a failed send.
#include "channels/send_failure.h"

#include "platform/http_client.h"

namespace channels {

Status FailureNote::leaving() {
  // No watch or an empty hook counts as ready, so callers can call this without testing for
  // either.
  if (watch_ == nullptr || !watch_->leaving) return {};
  Status ready = watch_->leaving();
  if (!ready.ok()) set(SendFailure::NotTaken);
  return ready;
}

SendFailure after_no_response(const http::TransferInfo& info) {
  switch (info.failure) {
    case http::FailureKind::Connect:
      // No connection (name, refusal, TLS handshake): no byte of the
      // request went out.
      return SendFailure::NotTaken;
    // Neither case can be cured by repeating the same request, unlike a failed connection.
    case http::FailureKind::InvalidRequest:
    case http::FailureKind::AddressRefused:
      return SendFailure::Refused;
    default:
      return SendFailure::Unknown;
  }
}

SendFailure after_status(int status) {
  // Must come before the 4xx range, which would otherwise turn 408 and 429 into Refused.
  if (status == 408 || status == 429 || status == 503) return SendFailure::NotTaken;
  if (status >= 400 && status < 500) return SendFailure::Refused;
  return SendFailure::Unknown;
}

SendFailure after_token_status(int status) {
  // Differs from after_status for server errors: a 500 is NotTaken here but Unknown there.
  if (status >= 400 && status < 500 && status != 408 && status != 429) return SendFailure::Refused;
  return SendFailure::NotTaken;
}

}  // namespace channels
