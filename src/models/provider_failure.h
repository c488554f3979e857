// What the user reads when a request to the model provider got no answer.
// The HTTP client words a failure for a log ("error sending request to …:
// Couldn't connect to server"), in English whatever the interface language;
// the chat shows it as the reply's error. Here each way a request can fail
// before an answer becomes one plain sentence in the interface language
// that names the provider's address and says what usually helps. Callers
// keep the client's own text for their log line.
#pragma once

#include <string>
#include <string_view>

#include "models/provider_timeouts.h"
#include "platform/result.h"

namespace http {
struct TransferInfo;
}

namespace chat {

/// The provider's base address as the sentence names it: trimmed, without
/// user information, query or fragment (any of which may carry a key) and
/// without trailing "/"; at most 200 characters.
std::string provider_address_for_display(std::string_view base_url);

/// The error a caller reports for a request to the provider at `base_url`
/// that got no response (`info` as the client filled it): a catalogue
/// text in the interface language for a name that does not resolve, a peer
/// that cannot be reached, a failed TLS handshake, a connection that timed
/// out, a connection closed before or while answering, an address that is
/// no http(s) address, and a provider that went silent; the client's own
/// text for anything else (a cancellation, a refused address, a body over
/// its limit).
Error provider_failure(bool is_zh, const http::TransferInfo& info, Error client_error,
                       const ProviderTimeouts& timeouts, std::string_view base_url);

}  // namespace chat
