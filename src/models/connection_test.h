// The connection test of the settings page: one minimal chat request with the
// settings as they stand in the form, then, when the endpoint accepts it, the
// capability probe, whose result is stored in the provider's row.
#pragma once

#include <chrono>
#include <string>

#include "models/capability_probe.h"
#include "models/model_settings.h"
#include "platform/result.h"

struct AppState;

namespace settings {

inline constexpr std::chrono::milliseconds kConnectionTestTimeout{30000};

/// Time-outs of one test; tests shorten them.
struct ConnectionTestTimeouts {
  std::chrono::milliseconds chat = kConnectionTestTimeout;
  capabilities::ProbeTimeouts probe;
};

/// Runs the test on the calling thread (a runtime worker; the database lock
/// is taken only around the language lookup and the final update, never
/// across a request). A masked key from the form stands for the stored key
/// of `providerId` (or of the active settings when no id is given).
/// Answers the "settings.connection.success" message. Fails with a
/// "common.required.*" message for a blank base URL, key or model, the HTTP
/// client's error text when no response came, "HTTP <status>: <body>" for a
/// status outside 2xx, or the poisoned-lock or database error text. Nothing
/// is written on failure.
Result<std::string> test_model_connection(AppState& state, const ModelSettings& settings,
                                          const ConnectionTestTimeouts& timeouts = {});

}  // namespace settings
