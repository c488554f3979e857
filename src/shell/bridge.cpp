// Decodes page messages, enforces the origin rule and answers the promises.
#include "shell/bridge.h"

#include <memory>

#include "logs/log.h"
#include "platform/json_writer.h"
#include "shell/main_thread.h"
#include "shell/shell_context.h"

namespace shell {

namespace {

/// The page's pending promise. WebKit objects are touched only on the main
/// thread, so an answer from a worker is carried there first.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }

  void fail(const std::string& text) { webkit_script_message_reply_return_error_message(reply_, text.c_str()); }

  /// The page gets the JSON text and parses it itself: a value built here
  /// crosses WebKit's reply path as an object whose keys lose their order,
  /// and records are read in their declared order. The string is made from
  /// the text where it lies; the bytes object keeps it until JSC is done.
  void answer(std::unique_ptr<jsonx::WrittenText> text) {
    const std::string_view view = text->view();
    GBytes* bytes = g_bytes_new_with_free_func(view.data(), view.size(),
                                               [](gpointer owned) { delete static_cast<jsonx::WrittenText*>(owned); },
                                               text.release());
    JSCValue* value = jsc_value_new_string_from_bytes(context_, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

Reply make_reply(WebKitScriptMessageReply* reply, JSCValue* value) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  return [pending](Result<json> result) mutable {
    // The answer is written out as text on the thread that produced it (a
    // long message list would otherwise hold the window while it prints),
    // and the main-thread task takes this call's hold on the WebKit objects:
    // the worker keeps none, so they are never released off the main thread.
    if (!result.ok()) {
      run_on_main([pending = std::move(pending), error = result.error()] { pending->fail(error); });
      return;
    }
    auto text = std::make_shared<std::unique_ptr<jsonx::WrittenText>>(
        std::make_unique<jsonx::WrittenText>(std::move(result.value())));
    run_on_main([pending = std::move(pending), text = std::move(text)] { pending->answer(std::move(*text)); });
  };
}

Result<json> decode(JSCValue* value) {
  char* text = jsc_value_to_json(value, 0);
  if (text == nullptr) return fail("the message is not a JSON value");
  auto parsed = jsonx::parse(text);
  g_free(text);
  return parsed;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* host = static_cast<BridgeHost*>(data);
  bool origin_ok = is_app_uri(host->page_uri());
  try {
    handle_message(*host, origin_ok, decode(value), make_reply(reply, value));
  } catch (const std::exception& error) {
    // Nothing may unwind into WebKit; the promise was answered or is dropped.
    logs::error("boot", std::string("bridge message failed: ") + error.what());
  }
  return TRUE;
}

std::optional<std::string> text_member(const json& message, std::string_view key) {
  return jsonx::get_string(message, key);
}

void handle_invoke(BridgeHost& host, const json& message, Reply reply) {
  auto name = text_member(message, "name");
  if (!name) return reply(fail("invoke: the command name must be a string"));
  auto it = message.find("args");
  json args = it == message.end() || it->is_null() ? json::object() : *it;
  if (!host.invoke(*name, args, reply)) reply(fail("command " + *name + " not found"));
}

void handle_emit(BridgeHost& host, const json& message, Reply reply) {
  auto event = text_member(message, "event");
  if (!event) return reply(fail("emit: the event name must be a string"));
  auto it = message.find("payload");
  host.page_event(*event, it == message.end() ? json(nullptr) : *it);
  reply(json(nullptr));
}

void handle_window(BridgeHost& host, const json& message, Reply reply) {
  auto action = text_member(message, "action").value_or("");
  if (!host.window_action(action)) return reply(fail("window: unknown action " + action));
  reply(json(nullptr));
}

}  // namespace

void handle_message(BridgeHost& host, bool origin_ok, const Result<json>& message, Reply reply) {
  if (!origin_ok) return reply(fail("messages are accepted only from " + std::string(kAppOrigin)));
  if (!message.ok()) return reply(fail(message.error()));
  if (!message->is_object()) return reply(fail("a bridge message must be an object"));
  auto kind = text_member(*message, "kind").value_or("");
  if (kind == "invoke") return handle_invoke(host, *message, std::move(reply));
  if (kind == "emit") return handle_emit(host, *message, std::move(reply));
  if (kind == "window") return handle_window(host, *message, std::move(reply));
  reply(fail("unknown message kind: " + kind));
}

void install_bridge(WebKitUserContentManager* manager, BridgeHost* host) {
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandlerName;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_message), host);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandlerName, nullptr);
}

}  // namespace shell
