// Reply generation: model check, skills and routing, the direct stream or
// the tool loop, and the checks on the model's text.
#include "chat/reply.h"

#include "app/app_state.h"
#include "chat/agent_skills.h"
#include "chat/database_access.h"
#include "chat/dsml.h"
#include "chat/request_messages.h"
#include "chat/routing.h"
#include "chat/stream.h"
#include "chat/tool_loop.h"
#include "chat/tool_loop_texts.h"
#include "i18n/catalogue.h"
#include "logs/log.h"
#include "platform/text.h"
#include "skills/startup_sync.h"
#include "workflow/stored_steps.h"

namespace chat {

namespace {

using generation::request::AgentSkills;
using skills::SkillRecord;

// Compared with the whole trimmed reply in check_text, whatever the interface language, so a reply
// that is just this text counts as cancelled even when the cancelled flag is not set.
constexpr const char* kStoppedReply = "已停止生成。";
// Bounds the stored step's detail: refuse_markup records only the first 800 characters of a
// refused answer.
constexpr size_t kMarkupDetailChars = 800;

// Chinese comes first and English second, as in each call in this file. Swapped arguments still
// compile and show the wrong language.
std::string pick(bool is_zh, std::string_view zh, std::string_view en) { return std::string(is_zh ? zh : en); }
std::string lookup(bool is_zh, std::string_view key) { return std::string(i18n::lookup(is_zh, key)); }

/// The model's text, or a failure text, from the direct route or the loop.
struct ModelText {
  std::string text;
  // Filled by the direct route only; tool_loop leaves it empty, so a tool turn ends without usage.
  std::optional<TokenUsage> usage;
  bool cancelled = false;
};

// Serves one run() call. run() fills the language, capabilities, skills, intent, routed skills and
// hint in that order, and the later methods read those fields instead of taking arguments. A step
// moved ahead of the one that fills its field would see a default, for example an empty routed_,
// which selects the direct answer.
class ReplyGeneration {
 public:
  ReplyGeneration(const RequestEvents& events, const workflow::context::WorkflowContext& context,
                  const std::string& user_text, const CancellationHandle& token, const GenerationOptions& options)
      : events_(events), context_(context), user_text_(user_text), token_(token), options_(options) {}

  // Each guard returns through a helper that builds the finished outcome, and errors from both
  // answer routes meet in model_failure, so the caller gets a GenerationOutcome on every path and
  // needs no error handling of its own.
  GenerationOutcome run() {
    // Set before the first guard because the failure helpers choose their texts by it.
    is_zh_ = commands::ui_language_is_zh(events_.state);
    const ModelSettings& model = context_.model;
    // Tested before the blank check, so a lost key is reported as lost even if apiKey is blank,
    // and not as an unconfigured model.
    if (model.apiKeyLost) return key_lost();
    if (text::is_blank(model.apiKey) || text::is_blank(model.model)) return not_configured();
    logs::info("chat", "generate_reply: model=" + model.model + " history=" + std::to_string(context_.history_count) +
                           " memory_doc_chars=" + std::to_string(context_.memory.size()) +
                           " knowledge=" + std::to_string(context_.knowledge_refs.size()));
    capabilities_ = models::agent::parse_capabilities(context_.agent.capabilities_json);
    // The predicate lets a stop request end the wait early; a null token counts as not cancelled.
    // The wait comes before the lock block, so the shared connection is not held while the
    // catalogue loads.
    switch (skills::wait_for_catalogue(options_.catalogue_wait, [this] { return token_ && token_->is_cancelled(); })) {
      case skills::CatalogueWait::Ready:
        break;
      case skills::CatalogueWait::Stopped:
        return stopped_while_starting();
      case skills::CatalogueWait::TimedOut:
        return still_starting();
    }
    {
      // This block exists to release the lock at its closing brace. The step recorders below take
      // the same lock themselves, so they must not run while db is still alive.
      auto db = commands::lock_database(events_.state);
      if (!db.ok()) return lock_failed(db.error());
      skills_ = generation::request::load_agent_skills(*db.value(), events_.session_id, context_.agent.id,
                                                       capabilities_, options_.origin);
    }
    route();
    // Having no routed skill is normal for plain conversation and leads to the direct answer. Only
    // a gap text ends the turn here, before the route is recorded and before the model is asked.
    if (routed_.empty()) {
      if (auto gap = capability_gap_text()) return capability_gap(*gap);
    }
    record_route_step();
    record_model_request_step();
    // An optional callback, run once when all guards have passed. A turn that ends earlier, such
    // as one with a capability gap, does not trigger it.
    if (options_.before_model_request) options_.before_model_request();
    // Both routes return the same Result type, so failure handling and the text checks below apply
    // to either.
    auto produced = routed_.empty() ? direct_answer() : tool_loop();
    if (!produced.ok()) return model_failure(produced.error());
    return check_text(produced.take_value());
  }

 private:
  /// Why nothing could be routed, when the user should be told. The agent's
  /// own flags cannot explain a tool that channel turns never get.
  std::optional<std::string> capability_gap_text() const {
    // The channel explanation has priority. When it has nothing to say, the check on the agent's
    // own capabilities still runs, and an empty result from that one lets the turn continue.
    if (options_.origin == TurnOrigin::Channel) {
      if (auto withheld = generation::request::channel_tools_withheld_message(intent_, is_zh_)) return withheld;
    }
    return generation::request::capability_missing_message(intent_, capabilities_, is_zh_);
  }

  // The intent comes first because the other three calls read it. Bound knowledge skills join
  // after the selection, and the hint is built last so that it describes the final list.
  void route() {
    intent_ = generation::request::detect_tool_intent(user_text_);
    routed_ = generation::request::select_routed_skills(skills_.callable, intent_);
    generation::request::add_bound_knowledge_skills(routed_, skills_.bound_knowledge, intent_);
    hint_ = generation::request::routing_hint(intent_, routed_, user_text_);
  }

  /// A stored step under the request's workflow run; skipped when the lock is
  /// poisoned, and its own failure does not concern the reply.
  void stored_step(const std::string& phase, const std::string& label, const std::string& detail,
                   const std::string& status) const {
    // The lock is taken for this one step and released on return, so callers must not already hold
    // it.
    auto db = commands::lock_database(events_.state);
    if (!db.ok()) return;
    (void)workflow::context::record_workflow_step(*db.value(), events_.request_id, events_.session_id, phase, label,
                                                  detail, status);
  }

  void record_route_step() const {
    const bool tools = !routed_.empty();
    // Starting from an array makes an unrouted turn record an empty list; a default json value
    // would be recorded as null.
    json names = json::array();
    for (const auto& skill : routed_) names.push_back(skill.name);
    json detail = {{"enabledCallableSkills", skills_.callable.size()},
                   {"mode", tools ? "tool_augmented_answer" : "direct_answer"},
                   {"routedSkills", std::move(names)}};
    std::string label = tools ? pick(is_zh_, "已选择工具增强路径", "Selected tool-augmented route")
                              : pick(is_zh_, "已选择直接回答路径", "Selected direct answer route");
    stored_step("route_capabilities", label, jsonx::dump(detail), "done");
  }

  void record_model_request_step() const {
    const size_t callable = skills_.callable.size();
    std::string detail;
    if (callable == 0) {
      detail = pick(is_zh_, "未启用可调用技能，本轮将直接生成回复",
                    "No callable skills are enabled, so this turn will generate a reply directly.");
    } else if (routed_.empty()) {
      detail = generation::request::unrouted_detail(intent_, skills_.callable, is_zh_);
    } else {
      // With 12 callable skills and two routed ones named a and b, the English detail reads
      // "Selected 2 candidates from 12 callable skills: a, b".
      std::string names;
      for (size_t n = 0; n < routed_.size(); ++n) names += (n > 0 ? ", " : "") + routed_[n].name;
      const std::string routed = std::to_string(routed_.size());
      detail = is_zh_ ? "已从 " + std::to_string(callable) + " 个可调用技能中筛选出 " + routed + " 个候选：" + names
                      : "Selected " + routed + " candidates from " + std::to_string(callable) +
                            " callable skills: " + names;
    }
    events_.step("model_request", lookup(is_zh_, "chat.requestingModel"), std::nullopt, detail);
  }

  Result<ModelText> direct_answer() const {
    json messages = generation::request::build_request_messages(context_, skills_.instruction, is_zh_);
    // The workspace rule goes in as the last message, after everything build_request_messages
    // produced. A missing or blank directory adds no rule, and the path is trimmed before it
    // replaces the {} slot.
    if (skills_.workspace_dir && !text::is_blank(*skills_.workspace_dir)) {
      std::string rule = i18n::replace_placeholder(tools::call::texts::kWorkspace.pick(is_zh_), "{}",
                                                   text::trim(*skills_.workspace_dir));
      messages.push_back({{"role", "system"}, {"content", std::move(rule)}});
    }
    // The fields are filled by position, so this list must keep the order of StreamCall's members.
    stream::StreamCall call{events_.shell,      events_.state, *events_.state.http_client, events_.request_id,
                            events_.session_id, token_,        is_zh_,                     options_.stream_timeouts};
    auto answer = TRY(stream::stream_chat_completion(call, context_.model, messages));
    // The check needs the complete answer, so it runs after the stream has ended. This route
    // executes no tools, so a call written as mark-up could never take effect.
    if (dsml::contains_tool_markup(answer.content)) return refuse_markup(answer.content);
    return ModelText{std::move(answer.content), answer.usage, answer.cancelled};
  }

  // Returning an Error makes direct_answer fail, so run() passes this text to model_failure, which
  // adds the heading, emits it and ends the reply.
  Error refuse_markup(const std::string& content) const {
    logs::warn("chat", "generate_reply: direct stream returned unexecuted tool markup");
    stored_step("model_returned_unexecuted_tool_markup",
                pick(is_zh_, "已拦截未执行的工具调用文本", "Blocked unexecuted tool-call markup"),
                text::take_chars(content, kMarkupDetailChars), "error");
    return fail(pick(is_zh_,
                     "模型把工具调用语法当成普通文本输出了，并没有产生应用可执行的真实 tool_call，因此本次没有执行任何工具。"
                     "请重试，或启用对应技能后明确要求使用该技能。",
                     "The model returned tool-call markup as plain text instead of producing a real executable tool "
                     "call, so the app did not run any tool. Please retry the request, or enable the relevant skill "
                     "and ask directly to use it."));
  }

  Result<ModelText> tool_loop() const {
    tools::call::ToolLoopRequest request{events_,
                                         *events_.state.http_client,
                                         token_,
                                         is_zh_,
                                         context_,
                                         routed_,
                                         skills_.instruction,
                                         skills_.workspace_dir,
                                         hint_,
                                         events_.state.db_file,
                                         options_};
    auto answer = TRY(tools::call::run_tool_loop(request));
    return ModelText{std::move(answer.text), std::nullopt, answer.cancelled};
  }

  GenerationOutcome check_text(ModelText produced) const {
    if (text::is_blank(produced.text)) {
      logs::warn("chat", "generate_reply: LLM returned empty content");
      // One text serves as reply and as error, so the outcome carries an explanation instead of
      // the blank answer.
      std::string empty = lookup(is_zh_, "chat.emptyModelReply");
      return {empty, std::nullopt, empty, OutcomeKind::Failed};
    }
    // Only the text is moved out; usage and the cancelled flag are still read from produced below.
    std::string reply = std::move(produced.text);
    // Covers line-break tags in escaped and plain form. None of the six spellings contains
    // another, so their order does not matter; "a<br>b" becomes a and b on two lines.
    for (std::string_view tag : {"&lt;br /&gt;", "&lt;br/&gt;", "&lt;br&gt;", "<br />", "<br/>", "<br>"}) {
      reply = i18n::replace_placeholder(reply, tag, "\n");
    }
    logs::info("chat", "generate_reply: success, " + std::to_string(reply.size()) + " chars");
    events_.step("done", pick(is_zh_, "已完成", "Done"));
    // A stop mid-answer keeps what came so far as the reply, but the turn
    // counts as cancelled, not as a success.
    if (produced.cancelled || text::trim(reply) == kStoppedReply) {
      // Usage is left out for a cancelled turn, even if the stream reported some.
      return {std::move(reply), std::nullopt, lookup(is_zh_, "chat.cancelled"), OutcomeKind::Cancelled};
    }
    return {std::move(reply), produced.usage, std::nullopt, OutcomeKind::Success};
  }

  // The reply repeats the user's own text below the placeholder. The piece carries no error, so
  // the failure shows only in the returned outcome.
  GenerationOutcome not_configured() const {
    logs::warn("chat", "generate_reply: model not configured, returning placeholder");
    std::string reply =
        lookup(is_zh_, "chat.placeholderReply") + "\n\n" + lookup(is_zh_, "chat.youSaid") + ": " + user_text_;
    events_.piece(reply, std::nullopt, false);
    events_.done();
    return {std::move(reply), std::nullopt, lookup(is_zh_, "chat.modelConfigIncomplete"), OutcomeKind::Failed};
  }

  // A key that is stored but cannot be opened is no unconfigured model: the
  // install's secret key was replaced, and the user must learn that rather
  // than read the placeholder as a reply.
  GenerationOutcome key_lost() const {
    const ModelSettings& model = context_.model;
    const std::string provider = model.providerName.value_or(pick(is_zh_, "默认模型设置", "the default model settings"));
    logs::error("chat", "generate_reply: the stored API key of " + provider + " cannot be opened");
    std::string error = i18n::replace_placeholder(lookup(is_zh_, "chat.apiKeyLost"), "{provider}", provider);
    events_.piece(error, error, false);
    events_.done();
    return {error, std::nullopt, error, OutcomeKind::Failed};
  }

  /// The skills are not known yet: answering now would route by an empty
  /// catalogue and tell the user a built-in is disabled.
  GenerationOutcome still_starting() const {
    logs::warn("chat", "generate_reply: skill catalogue not synchronised in time");
    std::string reply = lookup(is_zh_, "chat.stillStarting");
    events_.piece(reply, reply, false);
    events_.done();
    return {reply, std::nullopt, reply, OutcomeKind::Failed};
  }

  // The piece carries no error, unlike the one in still_starting, because the user asked for this
  // end; the outcome is Cancelled and not Failed.
  GenerationOutcome stopped_while_starting() const {
    std::string reply = lookup(is_zh_, "chat.cancelled");
    events_.piece(reply, std::nullopt, false);
    events_.done();
    return {reply, std::nullopt, reply, OutcomeKind::Cancelled};
  }

  GenerationOutcome lock_failed(const std::string& error) const {
    logs::error("chat", "generate_reply: db lock failed: " + error);
    std::string reply = lookup(is_zh_, "chat.readSkillsFailed") + ": " + error;
    return {reply, std::nullopt, reply, OutcomeKind::Failed};
  }

  // The reply wraps the error in a heading for the user, while the piece's error field and the
  // outcome keep the bare text. Texts from refuse_markup arrive here too.
  GenerationOutcome model_failure(const std::string& error) const {
    logs::error("chat", "generate_reply: LLM error: " + error);
    std::string reply = lookup(is_zh_, "chat.modelCallFailed") + "\n\n" + pick(is_zh_, "错误", "Error") + ": " + error;
    events_.piece(reply, error, false);
    events_.done();
    return {std::move(reply), std::nullopt, error, OutcomeKind::Failed};
  }

  // The turn counts as a Success without an error, because the explanation is its answer. It is
  // also the only piece sent from this class with speakable set to true.
  GenerationOutcome capability_gap(const std::string& text) const {
    const std::string label = pick(is_zh_, "缺少必要能力", "Missing required capability");
    events_.step("error", label, std::nullopt, text);
    events_.piece(text, std::nullopt, true);
    events_.done();
    stored_step("capability_missing", label, text, "error");
    return {text, std::nullopt, std::nullopt, OutcomeKind::Success};
  }

  // These references are not copies, so the arguments must outlive the object. generate_reply
  // ensures that by running a temporary within a single expression.
  const RequestEvents& events_;
  const workflow::context::WorkflowContext& context_;
  const std::string& user_text_;
  const CancellationHandle& token_;
  const GenerationOptions& options_;
  bool is_zh_ = false;
  AgentCapabilities capabilities_;
  AgentSkills skills_;
  generation::request::ToolIntent intent_;
  std::vector<SkillRecord> routed_;
  // Read by the tool loop only; the direct answer ignores it.
  std::optional<std::string> hint_;
};

}  // namespace

// The switch has no default, so compilers can warn when a new kind is not handled. The return
// after it covers a value outside the enumeration.
const char* outcome_status(OutcomeKind kind) {
  switch (kind) {
    case OutcomeKind::Success:
      return "success";
    case OutcomeKind::Failed:
      return "failed";
    case OutcomeKind::Cancelled:
      return "cancelled";
  }
  return "failed";
}

GenerationOutcome generate_reply(const RequestEvents& events, const workflow::context::WorkflowContext& context,
                                 const std::string& user_text, const CancellationHandle& token,
                                 const GenerationOptions& options) {
  return ReplyGeneration(events, context, user_text, token, options).run();
}

}  // namespace chat
