// Decodes page messages, enforces the origin rule and answers the promises.
#include "shell/bridge.h"

#include <cmath>
#include <memory>
#include <optional>

#include "app/dispatcher.h"
#include "logs/log.h"
#include "platform/json_writer.h"
#include "shell/answer_parts.h"
#include "shell/argument_parts.h"
#include "shell/main_thread.h"
#include "shell/page_transfers.h"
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
  void answer(std::shared_ptr<const jsonx::WrittenText> text) { answer_text(std::move(text), std::nullopt); }

  /// A piece of `text` (all of it when `piece` is none) as the page's
  /// string. Costs this thread time in proportion to the piece.
  void answer_text(std::shared_ptr<const jsonx::WrittenText> text, std::optional<std::string_view> piece) {
    const std::string_view view = piece.value_or(text->view());
    GBytes* bytes = g_bytes_new_with_free_func(
        view.data(), view.size(),
        [](gpointer owned) { delete static_cast<std::shared_ptr<const jsonx::WrittenText>*>(owned); },
        new std::shared_ptr<const jsonx::WrittenText>(std::move(text)));
    JSCValue* value = jsc_value_new_string_from_bytes(context_, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

  /// The record that tells the page to take the answer `id` in `parts`
  /// parts: {answer, parts}. Every other answer is a string, so the page
  /// tells the two apart by their type.
  void answer_in_parts(const std::string& id, size_t parts) {
    JSCValue* record = jsc_value_new_object(context_, nullptr, nullptr);
    JSCValue* name = jsc_value_new_string(context_, id.c_str());
    JSCValue* count = jsc_value_new_number(context_, static_cast<double>(parts));
    jsc_value_object_set_property(record, kAnswerIdKey, name);
    jsc_value_object_set_property(record, kAnswerPartsKey, count);
    webkit_script_message_reply_return_value(reply_, record);
    g_object_unref(count);
    g_object_unref(name);
    g_object_unref(record);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

/// A call the page named, so that it can take it back.
struct NamedCall {
  std::string id;
  std::shared_ptr<CallMark> mark;
};

/// The reply to one page message. The answer is written out as text on the
/// thread that produced it (a long message list would otherwise hold the
/// window while it prints), and so is a long one cut into parts; the main
/// thread then only hands the page a short text, or keeps the long one for
/// the page to take in parts (answer_parts.h), unless the page that asked
/// has gone meanwhile. The main-thread task takes this call's hold on the
/// WebKit objects; a copy of the reply dropped elsewhere hands its release
/// to the main thread (released_on_main), so they are never released off it.
Reply make_reply(std::shared_ptr<PendingReply> pending, std::shared_ptr<PageTransfers> page,
                 std::optional<NamedCall> named = std::nullopt) {
  const uint64_t asked_on = page->page();
  return [pending = std::move(pending), page = std::move(page), asked_on,
          named = std::move(named)](Result<json> result) mutable {
    // The page's id goes back to it with the answer, on the main thread.
    auto settle = [page, named] {
      if (named) page->calls.answered(named->id);
    };
    const bool left = (named && !named->mark->wanted()) || page->page() != asked_on;
    if (left && result.ok()) result = fail(std::string(app::kNotWanted));
    if (!result.ok()) {
      run_on_main([pending = std::move(pending), settle, error = result.error()] {
        settle();
        pending->fail(error);
      });
      return;
    }
    auto text = std::make_shared<const jsonx::WrittenText>(std::move(result.value()));
    if (text->view().size() <= kAnswerPartBytes) {
      run_on_main([pending = std::move(pending), settle, text = std::move(text)]() mutable {
        settle();
        pending->answer(std::move(text));
      });
      return;
    }
    auto ends = answer_part_ends(text->view());
    run_on_main([pending = std::move(pending), page = std::move(page), asked_on, settle, named,
                 text = std::move(text), ends = std::move(ends)]() mutable {
      settle();
      if (page->page() != asked_on) return pending->fail("the page that asked for the answer is gone");
      // Left while the text was written: nobody will take its parts.
      if (named && !named->mark->wanted()) return pending->fail(std::string(app::kNotWanted));
      const size_t parts = ends.size();
      pending->answer_in_parts(page->answers.open(std::move(text), std::move(ends)), parts);
    });
  };
}

/// Text WebKit allocated, freed the way it was allocated.
struct GText {
  explicit GText(char* text) : text(text) {}
  GText(const GText&) = delete;
  GText& operator=(const GText&) = delete;
  ~GText() { g_free(text); }
  char* text;
};

Result<json> decode(JSCValue* value) {
  GText text(jsc_value_to_json(value, 0));
  if (text.text == nullptr) return fail("the message is not a JSON value");
  return jsonx::parse(text.text);
}

/// A member of a page object as UTF-8 when it is a string (not a String
/// object, which the full decoding handles as it always did).
std::shared_ptr<GText> string_member(JSCValue* object, const char* key) {
  JSCValue* member = jsc_value_object_get_property(object, key);
  std::shared_ptr<GText> text;
  if (jsc_value_is_string(member)) text = std::make_shared<GText>(jsc_value_to_string(member));
  g_object_unref(member);
  if (text && text->text == nullptr) text.reset();
  return text;
}

/// What the handler keeps beside its host: the page's uploads and answers
/// under way, which replies still to come share.
struct BridgeData {
  BridgeHost* host;
  std::shared_ptr<PageTransfers> page;
};

/// Hands `host` the command `name` with its arguments still text; an
/// unknown name is answered here, and nothing of it runs.
void invoke_from_text(BridgeHost& host, const std::string& name, ArgsSource args, const Reply& reply,
                      Wanted wanted, const std::function<void()>& on_unknown = {}) {
  if (host.invoke(name, std::move(args), reply, std::move(wanted))) return;
  if (on_unknown) on_unknown();
  reply(fail("command " + name + " not found"));
}

/// Whether the page that is there now, and the call's mark when it has one,
/// still want the answer.
Wanted wanted_by(const std::shared_ptr<PageTransfers>& page, std::shared_ptr<CallMark> mark) {
  return [page, asked_on = page->page(), mark = std::move(mark)] {
    return page->page() == asked_on && (!mark || mark->wanted());
  };
}

/// {kind: "drop", call} or {kind: "drop", answer}: the page no longer
/// wants a call, or the rest of a long answer.
void take_drop(BridgeData& data, JSCValue* value, const Reply& reply) {
  auto call = string_member(value, "call");
  auto answer = string_member(value, kAnswerIdKey);
  if (!call && !answer) return reply(fail("drop: the call or the answer must be a string"));
  if (call) data.page->calls.leave(call->text);
  if (answer) data.page->answers.forget(answer->text);
  reply(json(nullptr));
}

/// A part of an upload: added on the main thread, whose cost the page keeps
/// small by the size of its parts.
void take_part(BridgeData& data, JSCValue* value, const Reply& reply) {
  auto upload = string_member(value, "upload");
  auto part = string_member(value, kInvokeTextKey);
  if (!upload || !part) return reply(fail("part: the upload and its text must be strings"));
  JSCValue* last = jsc_value_object_get_property(value, "last");
  const bool is_last = jsc_value_is_boolean(last) && jsc_value_to_boolean(last);
  g_object_unref(last);
  Status added = data.page->uploads.add_part(upload->text, part->text, is_last);
  if (!added.ok()) return reply(added.take_error());
  reply(json(nullptr));
}

/// A part of a long answer, asked for as {kind: "answer-part", answer,
/// index}; its text is the reply. It is handed over from the queue of
/// answers, behind those that were ready before it: Stop's answer never
/// waits for more than the parts already asked for.
void give_answer_part(BridgeData& data, JSCValue* value, const std::shared_ptr<PendingReply>& pending) {
  auto id = string_member(value, kAnswerIdKey);
  JSCValue* index_value = jsc_value_object_get_property(value, "index");
  const double index = jsc_value_is_number(index_value) ? jsc_value_to_double(index_value) : -1;
  g_object_unref(index_value);
  // Within the range where doubles are whole numbers exactly; checked
  // before the conversion, which is undefined for a value out of range.
  constexpr double kLargestIndex = 9007199254740991.0;
  if (!id || !(index >= 0 && index <= kLargestIndex) || std::trunc(index) != index) {
    return pending->fail("answer-part: the answer must be a string and the index a whole number");
  }
  post_to_main([pending, page = data.page, id = std::string(id->text), index = static_cast<size_t>(index)] {
    auto part = page->answers.take(id, index);
    if (!part.ok()) return pending->fail(part.error());
    pending->answer_text(std::move(part->text), part->bytes);
  });
}

/// The messages that carry text: an invoke with the whole message as JSON
/// text, an invoke whose text follows in parts, and those parts. The main
/// thread only takes a string's bytes; rebuilding an object and writing it
/// out here took two seconds for an argument of 17 MB, and parsing it as
/// long again, while Stop and every frame waited. The command's own thread
/// parses the text now. False for every other message, which the full
/// decoding answers as it always did.
bool take_text_message(BridgeData& data, JSCValue* value, const std::shared_ptr<PendingReply>& pending,
                       const Reply& reply) {
  if (!jsc_value_is_object(value) || jsc_value_is_array(value)) return false;
  auto kind = string_member(value, "kind");
  if (!kind) return false;
  const std::string_view kind_text = kind->text;
  if (kind_text == "answer-part") {
    give_answer_part(data, value, pending);
    return true;
  }
  if (kind_text == "part") {
    take_part(data, value, reply);
    return true;
  }
  if (kind_text == "drop") {
    take_drop(data, value, reply);
    return true;
  }
  if (kind_text != "invoke") return false;
  auto name = string_member(value, "name");
  if (!name) return false;
  auto text = string_member(value, kInvokeTextKey);
  auto upload_id = string_member(value, "upload");
  if (!text && !upload_id) return false;
  // A call the page named answers through a reply that gives its id back.
  Reply answer = reply;
  std::shared_ptr<CallMark> mark;
  if (auto call = string_member(value, "call")) {
    const std::string call_id = call->text;
    mark = data.page->calls.open(call_id);
    if (!mark) {
      reply(fail("call " + call_id + " is already under way"));
      return true;
    }
    answer = make_reply(pending, data.page, NamedCall{call_id, mark});
  }
  Wanted wanted = wanted_by(data.page, mark);
  if (text) {
    invoke_from_text(*data.host, name->text, [text] { return invoke_args(text->text); }, answer, std::move(wanted));
    return true;
  }
  const std::string id = upload_id->text;
  auto upload = data.page->uploads.open(id);
  if (!upload) {
    answer(fail("upload " + id + " is already under way"));
    return true;
  }
  ArgsSource args = [upload]() -> Result<json> { return invoke_args(TRY(upload->wait())); };
  invoke_from_text(*data.host, name->text, std::move(args), answer, std::move(wanted),
                   [&data, id] { data.page->uploads.close(id); });
  return true;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer user_data) {
  auto* data = static_cast<BridgeData*>(user_data);
  bool origin_ok = is_app_uri(data->host->page_uri());
  try {
    auto pending = released_on_main(std::make_unique<PendingReply>(reply, jsc_value_get_context(value)));
    Reply answer = make_reply(pending, data->page);
    if (origin_ok && take_text_message(*data, value, pending, answer)) return TRUE;
    handle_message(*data->host, origin_ok, decode(value), std::move(answer));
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
  auto args = std::make_shared<const json>(it == message.end() || it->is_null() ? json::object() : *it);
  if (!host.invoke(*name, [args]() -> Result<json> { return *args; }, reply, Wanted())) {
    reply(fail("command " + *name + " not found"));
  }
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

Result<json> invoke_args(std::string_view message_text) {
  json message = TRY(jsonx::parse(message_text));
  auto it = message.find("args");
  if (it == message.end() || it->is_null()) return json::object();
  return std::move(*it);
}

void install_bridge(WebKitUserContentManager* manager, BridgeHost* host, std::shared_ptr<PageTransfers> page) {
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandlerName;
  g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(on_message), new BridgeData{host, std::move(page)},
                        [](gpointer data, GClosure*) { delete static_cast<BridgeData*>(data); }, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandlerName, nullptr);
}

}  // namespace shell
