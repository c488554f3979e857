// The streamed chat completion: one POST to the provider's
// "/chat/completions" with "stream": true, its server-sent events turned into
// reply pieces (each sent to the page as a chat_delta as soon as the page
// has taken the one before; see DeltaPump) and, at the end, the whole text
// and the token usage the provider reported.
//
// States of one call:
//   sending --head 2xx--> streaming --[DONE] or end of body--> finished
//     (a body that ends with neither "[DONE]" nor a finish reason finishes
//     with its text and a failed "reply incomplete" step)
//   streaming --reply or lines read at their limit (StreamLimits)--> finished
//     (the text so far, a failed "reply incomplete" step saying why)
//   sending --other status, body names the usage option--> retrying (once)
//   sending/retrying --cancel--> cancelled (before the response: no usage)
//   streaming --cancel--> cancelled (usage so far kept)
//   any --send or read failure, bad or too long line, bad chunk--> failed
//     (an error text)
// Only "finished" and "cancelled" emit the done delta.
#pragma once

#include <optional>
#include <string>

#include "app/generation_registry.h"
#include "chat/sse_reader.h"
#include "chat/stream_chunk.h"
#include "models/model_settings.h"
#include "models/provider_timeouts.h"
#include "platform/json.h"
#include "platform/result.h"

struct AppState;
class Shell;

namespace http {
class Client;
}

namespace chat::stream {

/// The answer of a call that did not fail. A cancelled call carries the text
/// received so far (or the "cancelled" text when there was none).
struct StreamAnswer {
  std::string content;
  std::optional<TokenUsage> usage;
  bool cancelled = false;
};

/// One streamed request and where its events go.
struct StreamCall {
  Shell& shell;
  AppState& state;  // its shared connection records the live step
  const http::Client& client;
  std::string request_id;
  std::string session_id;
  /// The request's token; when null, the registry is asked by request id.
  CancellationHandle token;
  bool is_zh = false;
  ProviderTimeouts timeouts{};
};

/// The request body: messages, model as stored, stream, stream_options (when
/// asked for) and temperature (null when not finite), keys sorted.
sorted_json build_request_body(const ModelSettings& settings, const json& messages, bool with_stream_options);

/// The whole call: the live "responding" step, the request (retried once
/// without "stream_options" when an error body names the option), one
/// chat_delta per piece, a done delta at the end. A cancellation is an
/// answer, never an error. Fails with "HTTP <status>: <body>", the sentence
/// of provider_failure for a request that got no answer or broke off (the
/// client's own text goes to the log), or a line or payload error; a failure
/// emits no done delta. Blocks the calling task; takes the shared
/// lock only for the step.
Result<StreamAnswer> stream_chat_completion(const StreamCall& call, const ModelSettings& settings,
                                            const json& messages);

}  // namespace chat::stream
