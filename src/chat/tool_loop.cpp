// The tool-calling loop: decision rounds, running the calls, the checks of a
// reply without calls, the round limit and the final answer.
#include "chat/tool_loop.h"

#include <algorithm>

#include "app/app_state.h"
#include "chat/decision_request.h"
#include "chat/dsml.h"
#include "chat/reply_checks.h"
#include "chat/request_messages.h"
#include "chat/stream.h"
#include "chat/tool_definitions.h"
#include "chat/tool_loop_texts.h"
#include "chat/tool_progress.h"
#include "db/database.h"
#include "i18n/catalogue.h"
#include "logs/log.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace chat::tools::call {

namespace {

using skills::SkillRecord;

std::string fill(std::string_view pattern, std::string_view value) {
  return i18n::replace_placeholder(pattern, "{}", value);
}

/// The pattern with its first "{}" replaced by `first` and the next by
/// `second` (a skill's result may itself contain "{}").
std::string fill_two(std::string_view pattern, std::string_view first, std::string_view second) {
  // The search runs over the pattern only and resumes behind each placeholder, so inserted text is
  // never scanned. "{} failed: {}" with "read" and "a {} b" gives "read failed: a {} b".
  std::string out;
  size_t pos = 0;
  for (std::string_view value : {first, second}) {
    size_t found = pattern.find("{}", pos);
    // A pattern with fewer placeholders than values drops the values left over; the rest of the
    // pattern is still appended below.
    if (found == std::string_view::npos) break;
    out.append(pattern.substr(pos, found - pos)).append(value);
    pos = found + 2;
  }
  return out.append(pattern.substr(pos));
}

/// How running the calls of a round ended: on to the next round, or the
/// loop's answer.
struct RoundEnd {
  // The default value means "ask the model again". `answer` counts only when `finished` is true,
  // and may then hold an error as well as a reply.
  bool finished = false;
  Result<ToolLoopAnswer> answer = ToolLoopAnswer{};
};

// Holds the state of one turn and keeps references to the request, which must outlive it. The
// messages, results and counters only grow, so an object is good for a single `run()`.
class ToolLoop {
 public:
  explicit ToolLoop(const ToolLoopRequest& request) : r_(request), events_(request.events) {}

  Result<ToolLoopAnswer> run() {
    prepare();
    while (round_ < kMaxToolRounds) {
      ++round_;
      record_decision_step();
      // A failed decision request leaves the loop at once through TRY; the loop itself sends no
      // piece and no done event for it.
      ToolDecision decision = TRY(request_tool_decision(decision_call(), r_.context.model, messages_, tools_));
      std::vector<ToolCall> calls = decision.tool_calls;
      // Calls written into the reply text are looked for only when the structured list is empty,
      // so the two sources are never mixed in one round.
      if (calls.empty()) calls = dsml::parse_invokes(decision.content);
      if (!calls.empty()) {
        RoundEnd end = run_calls(decision, calls);
        if (end.finished) return std::move(end.answer);
        continue;
      }
      // Reached only by a reply without calls. A Retry outcome goes back to the loop head and so
      // uses up one of the `kMaxToolRounds` rounds, like a round of tool calls.
      CheckOutcome check =
          check_reply(events_, r_.is_zh, decision.content, offered_, results_, retry_used_, messages_);
      if (check.kind == CheckOutcome::Kind::Retry) continue;
      if (check.kind == CheckOutcome::Kind::Finish) return ToolLoopAnswer{check.reply};
      return final_answer(decision);
    }
    // Gets here only when every round ended in tool calls or a retry.
    return round_limit();
  }

 private:
  // The base messages are assigned first, since that assignment would discard system messages
  // appended earlier. `tools_` and `offered_` are filled side by side, so the names handed to the
  // reply check match the tools the model was shown.
  void prepare() {
    messages_ = generation::request::build_request_messages(r_.context, r_.instruction_skills, r_.is_zh);
    for (const auto& skill : r_.routed_skills) {
      tools_.push_back(tool_definition(skill, r_.is_zh));
      offered_.push_back(skill.name);
    }
    append_system(texts::kToolRules.pick(r_.is_zh));
    if (r_.workspace_dir && !text::is_blank(*r_.workspace_dir)) {
      append_system(fill(texts::kWorkspace.pick(r_.is_zh), text::trim(*r_.workspace_dir)));
    }
    if (r_.routing_hint && !text::is_blank(*r_.routing_hint)) append_system(*r_.routing_hint);
  }

  void append_system(std::string content) { messages_.push_back({{"role", "system"}, {"content", std::move(content)}}); }

  DecisionCall decision_call() const {
    return {r_.client, events_.request_id, r_.token, r_.is_zh, r_.options.completion_timeouts};
  }

  // Called after `round_` has been raised, so the detail text counts from 1 and the first round
  // gets its own label.
  void record_decision_step() {
    std::string label = round_ == 1 ? std::string(i18n::lookup(r_.is_zh, "sessions.toolDecision"))
                                    : texts::kLaterRoundLabel.pick(r_.is_zh);
    events_.step("tool_decision", label, std::nullopt, fill(texts::kRoundDetail.pick(r_.is_zh), std::to_string(round_)));
  }

  std::string skill_text(std::string_view key, std::string_view name) const {
    return i18n::format_with_display(r_.is_zh, key, "skill", name);
  }

  // Has to run before the round's tool messages are appended: the chat completion format expects
  // each tool message to follow the assistant message that holds its call. Calls recovered from
  // the reply text are written here in the structured form too.
  void append_assistant_calls(const ToolDecision& decision, const std::vector<ToolCall>& calls) {
    json tool_calls = json::array();
    for (const auto& call : calls) {
      tool_calls.push_back({{"id", call.id},
                            {"type", "function"},
                            {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
    }
    json message = {{"role", "assistant"}, {"content", decision.content}, {"tool_calls", std::move(tool_calls)}};
    // Tests for presence, not for content, so an empty reasoning text is sent back as an empty
    // field.
    if (decision.reasoning_content) {
      message["reasoning_content"] = *decision.reasoning_content;
      logs::info("chat", "skills: carrying reasoning_content back to model, " +
                             std::to_string(decision.reasoning_content->size()) + " chars");
    }
    messages_.push_back(std::move(message));
  }

  // `call_id` must be the id used in the assistant message, as that is how the model pairs a
  // result with its call.
  void append_tool_message(const std::string& call_id, std::string content) {
    messages_.push_back({{"role", "tool"}, {"tool_call_id", call_id}, {"content", std::move(content)}});
  }

  /// Ends the turn with `text` shown as a non-speakable piece.
  RoundEnd finish_with(std::string text, std::optional<std::string> error, bool cancelled = false) {
    // The piece goes out before the done event that closes the reply, and it takes a copy or view
    // of `text` before the text is moved into the answer.
    events_.piece(text, std::move(error), false);
    events_.done();
    return {true, ToolLoopAnswer{std::move(text), cancelled}};
  }

  /// Checks the cancellation mark between calls; a cancelled request
  /// records `phase` and ends the turn.
  std::optional<RoundEnd> stop_if_cancelled(const std::string& phase, std::optional<std::string> skill_name) {
    // Three outcomes: a failed check ends the turn with that error and no events, an unmarked
    // request gives nullopt so the caller goes on, and a cancelled one gets its step, the
    // cancellation text as a piece, and done.
    auto cancelled = stream::check_cancelled(events_.request_id);
    if (!cancelled.ok()) return RoundEnd{true, cancelled.take_error()};
    if (!cancelled.value()) return std::nullopt;
    std::string text(i18n::lookup(r_.is_zh, "chat.cancelled"));
    events_.step(phase, text, std::move(skill_name));
    return finish_with(std::move(text), std::nullopt, true);
  }

  // Matches the exact name and takes the first hit. Null means the model named a tool that was not
  // routed for this turn. The pointer leads into the request's own list.
  const SkillRecord* find_routed(const std::string& name) const {
    auto found = std::find_if(r_.routed_skills.begin(), r_.routed_skills.end(),
                              [&](const SkillRecord& skill) { return skill.name == name; });
    return found == r_.routed_skills.end() ? nullptr : &*found;
  }

  skills::execution::SkillInvocation execute(const sqlite::Connection& connection, const SkillRecord& skill,
                                             const ToolCall& call) const {
    // An executor set in the options takes the place of the built-in one and gets the same
    // arguments.
    if (r_.options.execute_tool) {
      return r_.options.execute_tool(connection, events_.session_id, skill, call.arguments, r_.workspace_dir,
                                     events_.request_id);
    }
    return skills::execution::execute_skill(connection, events_.session_id, skill, call.arguments, r_.workspace_dir,
                                            events_.request_id);
  }

  /// Answers each call past the caps as refused, with one step for all of
  /// them: a runaway answer must not fill the run record either.
  void refuse_over_limit(const std::vector<ToolCall>& calls, size_t allowed) {
    // Besides skipping the step when nothing was refused, this keeps the unsigned subtraction
    // below from wrapping.
    if (allowed >= calls.size()) return;
    std::string reason = i18n::format_with_int(r_.is_zh, "sessions.toolCallLimit", "round",
                                               static_cast<int64_t>(kMaxToolCallsPerRound));
    reason = i18n::replace_placeholder(reason, "{turn}", std::to_string(kMaxToolCallsPerTurn));
    for (size_t n = allowed; n < calls.size(); ++n) append_tool_message(calls[n].id, reason);
    const size_t refused = calls.size() - allowed;
    logs::warn("chat", "skills: round " + std::to_string(round_) + " refused " + std::to_string(refused) +
                           " tool calls over the limit");
    events_.step("error",
                 i18n::format_with_int(r_.is_zh, "sessions.toolCallsRefused", "count", static_cast<int64_t>(refused)),
                 std::nullopt, reason);
  }

  // Every call in the assistant message gets exactly one tool message when the round runs to its
  // end, whether the call ran, was unknown, was skipped or was refused. Cancellation and a failed
  // connection return early, which is fine only because no further model request follows them.
  RoundEnd run_calls(const ToolDecision& decision, const std::vector<ToolCall>& calls) {
    append_assistant_calls(decision, calls);
    // `calls_taken_` never passes the turn's cap, so the subtraction cannot wrap. With 3 calls
    // left in the turn, an answer with 5 calls runs at most 3 and has the others refused.
    const size_t allowed = std::min({calls.size(), kMaxToolCallsPerRound, kMaxToolCallsPerTurn - calls_taken_});
    // Counted before anything runs, so calls that turn out unknown or are skipped after a failure
    // use up the turn's cap as well.
    calls_taken_ += allowed;
    std::vector<std::string> executed;
    std::optional<std::string> failure;  // the failure reply of the call that failed
    for (size_t n = 0; n < allowed; ++n) {
      const ToolCall& call = calls[n];
      // A failure ends the round: the calls after it are not run (the model
      // may have meant them to follow it), but each is answered, as every
      // call of an answer must be before the model is asked again.
      if (failure) {
        append_tool_message(call.id, std::string(texts::kToolSkipped.pick(r_.is_zh)));
        continue;
      }
      if (auto stop = stop_if_cancelled("generation_cancelled", std::nullopt)) return std::move(*stop);
      events_.step("tool_calling", skill_text("sessions.toolCalling", call.name), call.name,
                   tool_progress_label(call.name, call.arguments, r_.is_zh));
      const SkillRecord* skill = find_routed(call.name);
      // An unknown tool is not a failure of the round: the model reads the message as the call's
      // answer and the following calls still run. It enters neither `executed` nor `results_`.
      if (skill == nullptr) {
        std::string missing = skill_text("sessions.toolMissing", call.name);
        events_.step("error", missing, call.name);
        append_tool_message(call.id, std::move(missing));
        continue;
      }
      // Each call gets its own connection, local to this iteration. If it cannot be opened, the
      // turn ends with the error, and the remaining calls are not answered.
      auto connection = open_tool_connection(r_.db_file);
      if (!connection.ok()) return {true, connection.take_error()};
      auto record = execute(connection.value(), *skill, call);
      // Checked again because the request may have been cancelled while the tool ran. The result
      // is then dropped: it reaches neither the messages nor `results_`, although the tool has
      // already done its work.
      if (auto stop = stop_if_cancelled("tool_cancelled", call.name)) return std::move(*stop);
      executed.push_back(record.skillName + ": " + record.status);
      // Only this exact status is a success; any other value takes the failure path.
      const bool success = record.status == "success";
      events_.step(success ? "tool_done" : "error",
                   skill_text(success ? "sessions.toolDone" : "sessions.toolFailed", record.skillName),
                   record.skillName, summarize_text(record.result));
      // The model receives the whole result, a failed one included, while the step above shows
      // only a summary.
      append_tool_message(call.id, record.result);
      if (!success) {
        // The loop goes on only to give the later calls their skipped message; the failure is
        // acted on after it.
        failure = fill_two(texts::kToolFailed.pick(r_.is_zh), record.skillName, record.result);
        continue;
      }
      // Holds successes only and is kept across rounds. The failure, blank-reply and round-limit
      // paths look at it to decide whether there is something to answer from.
      results_.push_back({record.skillName, record.result});
    }
    // Runs after the loop so the tool messages keep the order of the calls, and before the failure
    // path, which may send these messages to the model again.
    refuse_over_limit(calls, allowed);
    std::string list;
    for (size_t n = 0; n < executed.size(); ++n) list += (n > 0 ? ", " : "") + executed[n];
    logs::info("chat", "skills: round " + std::to_string(round_) + " executed " + list);
    if (failure) return finish_after_failure(*failure);
    return {};
  }

  /// A failed call ends the tool calls of the turn; the model is not asked
  /// to try again. When nothing of the turn succeeded, the failure is the
  /// answer. Otherwise the answer is written, with no tools offered, from
  /// every result of the turn, the failure's own text included, so a
  /// listing that worked before a read that did not both reach the user.
  RoundEnd finish_after_failure(const std::string& failure) {
    // `results_` covers the whole turn, so a success in round 1 followed by a failure in round 2
    // does not stop here but goes on to a written answer. The failure text serves as both the
    // shown reply and the error.
    if (results_.empty()) return finish_with(failure, failure);
    logs::info("chat", "skills: a tool call failed beside " + std::to_string(results_.size()) +
                           " successful results; answering from all of them");
    append_system(texts::kToolsFailed.pick(r_.is_zh));
    append_system(texts::kToolsFinished.pick(r_.is_zh));
    return {true, stream_final_answer()};
  }

  Result<ToolLoopAnswer> final_answer(const ToolDecision& decision) {
    const std::string& content = decision.content;
    // A reply with text is sent as one speakable piece without another request. A blank reply is
    // also passed on as it is when no tool succeeded; only a blank reply after successful results
    // leads to a streamed answer.
    if (!text::is_blank(content) || results_.empty()) {
      events_.step("responding", std::string(i18n::lookup(r_.is_zh, "sessions.responding")));
      events_.piece(content, std::nullopt, true);
      events_.done();
      return ToolLoopAnswer{content, decision.cancelled};
    }
    append_system(texts::kToolsFinished.pick(r_.is_zh));
    return stream_final_answer();
  }

  // Sends `messages_` but not `tools_`, so no tool is offered for this answer. The streamed call
  // emits its own step, pieces and done event, so callers must not call `events_.done()` after it.
  // On a failure the error is returned and no done event follows.
  Result<ToolLoopAnswer> stream_final_answer() {
    stream::StreamCall call{events_.shell, events_.state,  r_.client, events_.request_id, events_.session_id,
                            r_.token,      r_.is_zh,       r_.options.stream_timeouts};
    auto answer = TRY(stream::stream_chat_completion(call, r_.context.model, messages_));
    return ToolLoopAnswer{std::move(answer.content), answer.cancelled};
  }

  // With successful results, the model is made to answer from them without tools. With none, the
  // user gets a fixed limit text, returned as an ordinary answer and not as a failed Result,
  // though its piece carries the text as an error too.
  Result<ToolLoopAnswer> round_limit() {
    if (!results_.empty()) {
      logs::warn("chat", "skills: reached tool round limit with " + std::to_string(results_.size()) +
                             " successful tool results; forcing final reply");
      events_.step("responding", std::string(i18n::lookup(r_.is_zh, "sessions.responding")), std::nullopt,
                   texts::kRoundLimitDetail.pick(r_.is_zh));
      append_system(texts::kToolsFinished.pick(r_.is_zh));
      return stream_final_answer();
    }
    events_.step("error", std::string(i18n::lookup(r_.is_zh, "sessions.toolLimit")));
    std::string text(i18n::lookup(r_.is_zh, "sessions.toolLimitReply"));
    return std::move(finish_with(text, text).answer);
  }

  // Both are references: `events_` is the request's own member, so the request has to stay alive
  // for as long as the loop runs.
  const ToolLoopRequest& r_;
  const RequestEvents& events_;
  json messages_ = json::array();
  json tools_ = json::array();
  std::vector<std::string> offered_;
  std::vector<SuccessfulToolResult> results_;
  bool retry_used_ = false;
  int round_ = 0;
  size_t calls_taken_ = 0;  // calls of earlier answers counted against the turn's cap
};

}  // namespace

// Builds a new loop for each turn, so rounds, results and the call cap start from zero, and blocks
// until the turn has its answer or error.
Result<ToolLoopAnswer> run_tool_loop(const ToolLoopRequest& request) { return ToolLoop(request).run(); }

Result<sqlite::Connection> open_tool_connection(const std::filesystem::path& db_file) {
  return db::open_plain_connection(db_file);
}

}  // namespace chat::tools::call
