// The page's one channel into the program: the "veltrin" script message
// handler with reply. The page posts {kind: "invoke" | "emit" | "window", …};
// each post is a promise that the program resolves with the JSON text of the
// answer (the page parses it, so keys keep their order) or rejects with an
// error text.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "platform/json.h"
#include "platform/result.h"

namespace shell {

inline constexpr const char* kBridgeHandlerName = "veltrin";

/// Answers one page call exactly once; may be called from any thread.
using Reply = std::function<void(Result<json>)>;

/// What the bridge needs from the window that owns it. Every hook runs on the
/// main thread.
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;
  /// The URI of the page's main frame right now.
  virtual std::string page_uri() = 0;
  /// Runs the command `name`; false when no such command exists (then
  /// `reply` is not called).
  virtual bool invoke(std::string_view name, const json& args, Reply reply) = 0;
  /// An event the page emitted to the program.
  virtual void page_event(const std::string& event, const json& payload) = 0;
  /// "show" or "focus" for the page's own window; false for another action.
  virtual bool window_action(std::string_view action) = 0;
};

/// Registers the handler on `manager`; `host` must outlive it.
void install_bridge(WebKitUserContentManager* manager, BridgeHost* host);

/// Handles one decoded message; split out so its rules read in one place.
/// `origin_ok` is whether the sender is the app's own page.
void handle_message(BridgeHost& host, bool origin_ok, const Result<json>& message, Reply reply);

}  // namespace shell
