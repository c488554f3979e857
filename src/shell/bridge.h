// The page's one channel into the program: the "veltrin" script message
// handler with reply. The page posts {kind: "invoke" | "emit" | "window", …}
// (an invoke as {kind, name, text} with the message's JSON text, or as
// {kind, name, upload} followed by {kind: "part", upload, text, last} when
// the text is long);
// each post is a promise that the program resolves with the JSON text of the
// answer (the page parses it, so keys keep their order) or rejects with an
// error text. A long answer resolves as {answer, parts} instead, and the
// page takes its text with {kind: "answer-part", answer, index} messages,
// each resolved with that part (answer_parts.h).
//
// An invoke may carry a `call` id of the page's own. The page takes such a
// call back with {kind: "drop", call} once it no longer wants the answer (it
// left the conversation the read was for): a read not yet started is not
// run, an answer not yet written is not written; {kind: "drop", answer}
// lets go of a long answer whose parts the page stopped taking.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "platform/json.h"
#include "platform/result.h"

namespace shell {

inline constexpr const char* kBridgeHandlerName = "veltrin";

/// The member of an invoke message that carries the whole message as JSON
/// text, beside its kind and name ({kind: "invoke", name, text}), and of a
/// part the piece of that text it carries. WebKit hands a string over with
/// one copy, while an object it rebuilds and the program had to write out
/// again, both on the window's thread; a long text comes in parts, so that
/// no message holds that thread for long (argument_parts.h).
inline constexpr const char* kInvokeTextKey = "text";

/// The members of the record that stands for a long answer: the id the page
/// takes its parts by, and how many there are.
inline constexpr const char* kAnswerIdKey = "answer";
inline constexpr const char* kAnswerPartsKey = "parts";

class PageTransfers;

/// Answers one page call exactly once; may be called from any thread.
using Reply = std::function<void(Result<json>)>;

/// A command's arguments as the page sent them, made into a value by whoever
/// calls it: the thread the command runs on, never the main thread, where
/// parsing a large argument would hold every frame and every command behind
/// it. Fails with the text of the parse.
using ArgsSource = std::function<Result<json>()>;

/// Whether the page still wants a call's answer; callable from any thread.
using Wanted = std::function<bool()>;

/// What the bridge needs from the window that owns it. Every hook runs on the
/// main thread.
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;
  /// The URI of the page's main frame right now.
  virtual std::string page_uri() = 0;
  /// Runs the command `name` with the arguments `args` gives where it runs;
  /// false when no such command exists (then neither `args` nor `reply` is
  /// called). `wanted` says whether the page still wants the answer, so a
  /// read it left behind need not run.
  virtual bool invoke(std::string_view name, ArgsSource args, Reply reply, Wanted wanted) = 0;
  /// An event the page emitted to the program.
  virtual void page_event(const std::string& event, const json& payload) = 0;
  /// "show" or "focus" for the page's own window; false for another action.
  virtual bool window_action(std::string_view action) = 0;
};

/// Registers the handler on `manager`; `host` must outlive it. `page` holds
/// the uploads and long answers of the page in the view; whoever sees the
/// page change tells it (PageTransfers::page_changed).
void install_bridge(WebKitUserContentManager* manager, BridgeHost* host, std::shared_ptr<PageTransfers> page);

/// Handles one decoded message; split out so its rules read in one place.
/// `origin_ok` is whether the sender is the app's own page.
void handle_message(BridgeHost& host, bool origin_ok, const Result<json>& message, Reply reply);

/// The arguments of an invoke message from its JSON text: its "args" member,
/// an empty object when that is absent or null; the parse's failure text
/// otherwise (the same text the whole message's decoding gives). Called
/// where the command runs.
Result<json> invoke_args(std::string_view message_text);

}  // namespace shell
