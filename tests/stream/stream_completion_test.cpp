// The streamed chat completion against the fake provider: the request as
// sent, the deltas the page receives, the usage, the one retry, cancellation
// before and during the answer, the silence bounds and the broken transports.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "app/app_state.h"
#include "app/generation_registry.h"
#include "chat/delta_pump.h"
#include "chat/stream.h"
#include "fakes/fake_provider.h"
#include "fakes/fake_shell.h"
#include "platform/http_client.h"
#include "sessions/session_db.h"

namespace {

using namespace std::chrono_literals;
using chat::TokenUsage;
using chat::stream::StreamAnswer;
using fakes::ScriptedResponse;

constexpr const char* kCompletions = "/v1/chat/completions";

std::string piece(std::string_view content) {
  return R"({"choices":[{"index":0,"delta":{"content":)" + jsonx::dump(json(content)) + "}}]}";
}

const std::string kUsage = R"({"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":7,"total_tokens":18}})";

class StreamCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = http::Client::create();
    ASSERT_TRUE(made.ok());
    client = made.value();
    session = db.add_session(db.add_agent("Streamer"));
    settings.baseUrl = "  " + fake.base_url() + "///";
    settings.apiKey = "  sk-stream  ";
    settings.model = " model-x ";
    settings.temperature = 0.5;
  }

  /// Every call of these tests is bounded: a fault ends it with the silence
  /// error instead of hanging the run.
  Result<StreamAnswer> run(bool zh = false, chat::ProviderTimeouts timeouts = {5s, 20s}) {
    chat::stream::StreamCall call{shell, db.state(), *client, request_id, session, token, zh, timeouts};
    return chat::stream::stream_chat_completion(call, settings, messages);
  }

  std::future<Result<StreamAnswer>> run_async(bool zh = false) {
    return std::async(std::launch::async, [this, zh] { return run(zh); });
  }

  /// The chat_delta payloads after the live step.
  std::vector<json> deltas() const {
    std::vector<json> out;
    for (const auto& event : shell.events_named("chat_delta")) {
      if (event.payload["phase"] != "responding") out.push_back(event.payload);
    }
    return out;
  }

  std::vector<std::string> delta_texts() const {
    std::vector<std::string> out;
    for (const auto& d : deltas()) out.push_back(d["done"].get<bool>() ? "<done>" : d["delta"].get<std::string>());
    return out;
  }

  bool wait_for_pieces(size_t count) {
    return shell.wait_until([&](const FakeShell&) { return deltas().size() >= count; }, 10s);
  }

  testdb::SessionDb db;
  FakeShell shell;
  fakes::FakeProvider fake;
  std::shared_ptr<http::Client> client;
  std::string session;
  std::string request_id = "request_stream_1";
  chat::CancellationHandle token;
  ModelSettings settings;
  json messages = json::array({{{"role", "system"}, {"content", "Be brief."}}, {{"role", "user"}, {"content", "Hi"}}});
};

TEST_F(StreamCompletion, SendsTheRequestEmitsOneDeltaPerPieceAndReturnsTextAndUsage) {
  fake.on("POST", kCompletions,
          ScriptedResponse::sse({R"({"choices":[{"delta":{"role":"assistant"}}]})", piece("Hel"), piece(""),
                                 piece("lo"), kUsage, "[DONE]"}));

  auto answer = run();

  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->content, "Hello");
  EXPECT_EQ(answer->usage, (TokenUsage{11, 7, 18}));
  EXPECT_FALSE(answer->cancelled);
  EXPECT_EQ(delta_texts(), (std::vector<std::string>{"Hel", "", "lo", "<done>"}));
  for (const auto& d : deltas()) {
    EXPECT_EQ(d["requestId"], request_id);
    EXPECT_EQ(d["sessionId"], session);
    EXPECT_TRUE(d["error"].is_null());
    if (d["done"] == true) {
      EXPECT_TRUE(d["speakable"].is_null());
    } else {
      EXPECT_EQ(d["speakable"], true);
    }
  }

  auto first = shell.events_named("chat_delta").front().payload;
  EXPECT_EQ(first["phase"], "responding");
  EXPECT_EQ(first["status"], "Generating reply");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_run_steps WHERE request_id = ?1 AND phase = 'responding'",
                     request_id),
            1);

  auto sent = fake.requests_to("POST", kCompletions);
  ASSERT_EQ(sent.size(), 1u) << "trailing slashes of the base URL are dropped";
  EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-stream");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].body,
            R"({"messages":[{"content":"Be brief.","role":"system"},{"content":"Hi","role":"user"}],)"
            R"("model":" model-x ","stream":true,"stream_options":{"include_usage":true},"temperature":0.5})");
}

// Gateways that take their key in the address: the path goes before the
// query, and neither the key nor the user information reaches a log line.
TEST_F(StreamCompletion, ABaseAddressWithCredentialsKeepsThemOutOfPathAndLog) {
  fake.on("POST", kCompletions, ScriptedResponse::sse({piece("ok"), "[DONE]"}));
  settings.baseUrl = "http://someone:pa55word@127.0.0.1:" + std::to_string(fake.port()) + "/v1/?api-key=gw-secret";

  testing::internal::CaptureStderr();
  auto answer = run();
  const std::string logged = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(answer.ok()) << answer.error();
  auto sent = fake.requests_to("POST", kCompletions);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, std::string(kCompletions) + "?api-key=gw-secret");
  EXPECT_NE(logged.find("stream: POST http://[REDACTED]@127.0.0.1"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("pa55word"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("gw-secret"), std::string::npos) << logged;
}

TEST_F(StreamCompletion, ARejectedUsageOptionIsRetriedOnceWithoutIt) {
  fake.queue("POST", kCompletions,
             ScriptedResponse::text(400, R"({"error":"unknown field stream_options"})", "application/json"));
  fake.queue("POST", kCompletions, ScriptedResponse::sse({piece("ok"), "[DONE]"}));

  auto answer = run();

  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->content, "ok");
  EXPECT_FALSE(answer->usage.has_value());
  auto sent = fake.requests_to("POST", kCompletions);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].json_body().contains("stream_options"));
  EXPECT_FALSE(sent[1].json_body().contains("stream_options"));
  EXPECT_EQ(sent[1].json_body()["stream"], true);
}

TEST_F(StreamCompletion, AnErrorStatusAnswersHttpStatusAndBodyWithoutDoneDelta) {
  struct Case {
    const char* name;
    std::vector<ScriptedResponse> answers;
    size_t requests;
    std::string error;
  };
  const std::vector<Case> cases{
      {"401 without the option: no retry",
       {ScriptedResponse::text(401, "bad key"), ScriptedResponse::sse({piece("never")})},
       1,
       "HTTP 401 Unauthorized: bad key"},
      {"the retry fails too: its status and body",
       {ScriptedResponse::text(400, "include_usage not supported"), ScriptedResponse::text(503, "busy")},
       2,
       "HTTP 503 Service Unavailable: busy"},
      {"at most one retry",
       {ScriptedResponse::text(400, "stream_options?"), ScriptedResponse::text(400, "stream_options!")},
       2,
       "HTTP 400 Bad Request: stream_options!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeProvider provider;
    for (const auto& answer : c.answers) provider.queue("POST", kCompletions, answer);
    settings.baseUrl = provider.base_url();

    auto answer = run();

    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(provider.requests_to("POST", kCompletions).size(), c.requests);
    EXPECT_TRUE(deltas().empty());
  }
}

TEST_F(StreamCompletion, CancelBeforeTheHeadersAbandonsTheTransferAndAnswersTheCancelledText) {
  for (bool zh : {false, true}) {
    SCOPED_TRACE(zh ? "zh" : "en");
    fakes::FakeProvider provider;
    provider.on("POST", kCompletions, ScriptedResponse::stall());
    settings.baseUrl = provider.base_url();
    request_id = zh ? "request_cancel_zh" : "request_cancel_en";
    auto registration = chat::GenerationRegistration::open(request_id);
    ASSERT_TRUE(registration.ok());
    token = registration->token();
    size_t before = deltas().size();

    auto pending = run_async(zh);
    ASSERT_TRUE(provider.wait_for_requests(1));
    ASSERT_TRUE(chat::cancel_generation(request_id).ok());
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto answer = pending.get();

    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_TRUE(answer->cancelled);
    EXPECT_EQ(answer->content, zh ? "生成已取消" : "Generation cancelled.");
    EXPECT_FALSE(answer->usage.has_value());
    EXPECT_TRUE(provider.wait_for_abandoned(1)) << "the client hung up instead of waiting";
    auto after = deltas();
    ASSERT_EQ(after.size(), before + 2);
    EXPECT_EQ(after[before]["delta"], answer->content);
    EXPECT_EQ(after[before]["speakable"], false);
    EXPECT_EQ(after[before + 1]["done"], true);
  }
}

TEST_F(StreamCompletion, CancelMidStreamKeepsTheTextAndUsageSoFar) {
  auto answer_script = ScriptedResponse::sse({piece("par"), kUsage, piece("tial")});
  answer_script.chunks.push_back({"data: " + piece(" never") + "\n\n", 0ms, true});
  fake.on("POST", kCompletions, answer_script);
  auto registration = chat::GenerationRegistration::open(request_id);
  ASSERT_TRUE(registration.ok());
  token = registration->token();

  auto pending = run_async();
  ASSERT_TRUE(wait_for_pieces(2));
  ASSERT_TRUE(chat::cancel_generation(request_id).ok());
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto answer = pending.get();

  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->cancelled);
  EXPECT_EQ(answer->content, "partial");
  EXPECT_EQ(answer->usage, (TokenUsage{11, 7, 18}));
  EXPECT_EQ(delta_texts(), (std::vector<std::string>{"par", "tial", "<done>"}));
  EXPECT_TRUE(fake.wait_for_abandoned(1));
}

TEST_F(StreamCompletion, EveryFramingAndLineStyleGivesTheSameAnswer) {
  const std::string lf = "data: " + piece("你好") + "\n\n: ping\nevent: delta\ndata: data: " + piece(", world") +
                         "\n\ndata: " + kUsage + "\n\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  using Framing = ScriptedResponse::Framing;
  struct Case {
    const char* name;
    ScriptedResponse answer;
  };
  const std::vector<Case> cases{
      {"chunked, split inside characters",
       ScriptedResponse::event_stream(fakes::split_every(lf + "data: [DONE]\n", 3))},
      {"close-delimited, then DONE", ScriptedResponse::event_stream(fakes::split_every(lf + "data: [DONE]\n\n", 5),
                                                                     Framing::CloseDelimited)},
      {"CRLF endings, one byte at a time",
       ScriptedResponse::event_stream(fakes::split_every(crlf + "data: [DONE]\r\n", 1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeProvider provider;
    provider.on("POST", kCompletions, c.answer);
    settings.baseUrl = provider.base_url();
    size_t before = deltas().size();

    auto answer = run();

    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->content, "你好, world");
    EXPECT_EQ(answer->usage, (TokenUsage{11, 7, 18}));
    auto after = deltas();
    ASSERT_EQ(after.size(), before + 3);
    EXPECT_EQ(after.back()["done"], true);
  }
}

// A body that stops before the provider said the answer was whole (a proxy
// that drops the connection cleanly, a provider that crashed between pieces)
// keeps its text, but a failed step says it was cut off, live and stored.
TEST_F(StreamCompletion, AnAnswerWithoutEndMarkerKeepsItsTextAndIsMarkedIncomplete) {
  using Framing = ScriptedResponse::Framing;
  const std::string finish = R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";
  const std::string null_finish = R"({"choices":[{"index":0,"delta":{"content":"."},"finish_reason":null}]})";
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
    std::string line_without_feed;  // sent last, never parsed
    bool incomplete;
  };
  const std::vector<Case> cases{
      {"[DONE] only", {piece("Whole"), "[DONE]"}, "", false},
      {"a finish reason, no [DONE]", {piece("Whole"), finish}, "", false},
      {"neither", {piece("Whole"), null_finish}, "", true},
      {"cut inside the last line", {piece("Whole"), null_finish}, "data: " + piece("lost"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeProvider provider;
    std::string body;
    for (const auto& payload : c.payloads) body += "data: " + payload + "\n\n";
    provider.on("POST", kCompletions,
                ScriptedResponse::event_stream({body + c.line_without_feed}, Framing::CloseDelimited));
    settings.baseUrl = provider.base_url();
    request_id = std::string("request_marker_") + c.name;
    size_t before = shell.events_named("chat_delta").size();

    auto answer = run();

    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_TRUE(answer->content.starts_with("Whole"));
    auto events = shell.events_named("chat_delta");
    std::vector<json> failed_steps;
    for (size_t i = before; i < events.size(); ++i) {
      if (events[i].payload["phase"] == "error") failed_steps.push_back(events[i].payload);
    }
    EXPECT_EQ(events.back().payload["done"], true) << "the answer still ends with its done delta";
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_run_steps WHERE request_id = ?1 AND status = 'error' "
                       "AND label = 'Reply incomplete'",
                       request_id),
              c.incomplete ? 1 : 0);
    ASSERT_EQ(failed_steps.size(), c.incomplete ? 1u : 0u);
    if (c.incomplete) {
      EXPECT_EQ(failed_steps[0]["status"], "Reply incomplete");
      EXPECT_EQ(failed_steps[0]["detail"],
                "The model provider's stream ended before its end marker; the reply may be cut off.");
    }
  }
}

// A provider that never ends its answer: the stream is read up to its
// limits, and what came is the answer, marked incomplete with the reason.
TEST_F(StreamCompletion, AStreamThatNeverEndsStopsAtItsLimitAndKeepsWhatCame) {
  chat::stream::set_stream_limits_for_testing(chat::stream::StreamLimits{16 << 10, 64 << 10, 256 << 10});
  const std::string kilobyte(1024, 'k');
  const std::string empty_delta = R"({"choices":[{"index":0,"delta":{}}]})";
  struct Case {
    const char* name;
    std::string payload;  // sent again and again
    size_t content_bytes;
    std::string detail;
  };
  const Case cases[] = {
      {"text without end", piece(kilobyte), 64 << 10,
       "The reply reached its limit of 64 KB; the rest of the model provider's stream was not read."},
      {"empty pieces without end", empty_delta, 0,
       "The model provider's stream passed 256 KB without ending; the rest was not read."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeProvider provider;
    provider.on("POST", kCompletions, ScriptedResponse::endless_event_stream([&c](size_t) {
      return std::optional<std::string>("data: " + c.payload + "\n\n");
    }));
    settings.baseUrl = provider.base_url();
    request_id = std::string("request_endless_") + c.name;
    const size_t before = shell.events_named("chat_delta").size();

    auto answer = run();

    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_FALSE(answer->cancelled);
    EXPECT_EQ(answer->content, std::string(c.content_bytes, 'k'));
    EXPECT_TRUE(provider.wait_for_abandoned(1)) << "the client hung up on the stream";
    auto events = shell.events_named("chat_delta");
    std::string shown;
    std::vector<json> failed_steps;
    for (size_t i = before; i < events.size(); ++i) {
      const json& d = events[i].payload;
      if (d["phase"].is_null()) shown += d["delta"].get<std::string>();
      if (d["phase"] == "error") failed_steps.push_back(d);
    }
    EXPECT_EQ(shown, answer->content) << "the page was shown exactly the kept text";
    ASSERT_EQ(failed_steps.size(), 1u);
    EXPECT_EQ(failed_steps[0]["status"], "Reply incomplete");
    EXPECT_EQ(failed_steps[0]["detail"], c.detail);
    EXPECT_EQ(events.back().payload["done"], true);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_run_steps WHERE request_id = ?1 AND status = 'error' "
                       "AND label = 'Reply incomplete'",
                       request_id),
              1);
  }
  chat::stream::set_stream_limits_for_testing(std::nullopt);
}

// One line that never ends (or a refused answer's body that never ends) is
// not held whole: the line ends the call with its own error, the body is
// kept only in part.
TEST_F(StreamCompletion, AnEndlessLineFailsAndAnEndlessErrorBodyIsCut) {
  chat::stream::set_stream_limits_for_testing(chat::stream::StreamLimits{64 << 10, 1 << 20, 16 << 20});
  {
    fakes::FakeProvider provider;
    provider.on("POST", kCompletions, ScriptedResponse::endless_event_stream([](size_t index) {
      return std::optional<std::string>(index == 0 ? R"(data: {"choices":[{"delta":{"content":")"
                                                   : std::string(16 << 10, 'y'));
    }));
    settings.baseUrl = provider.base_url();
    request_id = "request_endless_line";
    const size_t before = deltas().size();

    auto answer = run(true);

    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "模型服务发送的单行数据超过 64 KB，数据流已停止。");
    EXPECT_TRUE(provider.wait_for_abandoned(1));
    EXPECT_EQ(deltas().size(), before) << "no piece and no done delta";
  }
  {
    fakes::FakeProvider provider;
    ScriptedResponse refused = ScriptedResponse::endless_event_stream(
        [](size_t) { return std::optional<std::string>(std::string(16 << 10, 'e')); });
    refused.status = 500;
    provider.on("POST", kCompletions, refused);
    settings.baseUrl = provider.base_url();

    auto answer = run();

    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "HTTP 500 Internal Server Error: " + std::string(64 << 10, 'e'));
    EXPECT_TRUE(provider.wait_for_abandoned(1));
  }
  chat::stream::set_stream_limits_for_testing(std::nullopt);
}

/// A page that takes events only when the test says: the window of a
/// program whose main thread is busy.
class SlowPage : public FakeShell {
 public:
  void emit_then(const std::string& event, const json& payload, std::function<void()> taken) override {
    emit(event, payload);
    std::lock_guard lock(page_mutex_);
    waiting_.push_back(std::move(taken));
  }
  /// Lets the page take every event it holds; how many there were.
  size_t take_all() {
    std::vector<std::function<void()>> taken;
    {
      std::lock_guard lock(page_mutex_);
      taken.swap(waiting_);
    }
    for (auto& call : taken) call();
    return taken.size();
  }
  size_t holding() {
    std::lock_guard lock(page_mutex_);
    return waiting_.size();
  }

 private:
  std::mutex page_mutex_;
  std::vector<std::function<void()>> waiting_;
};

std::vector<std::string> delta_texts_of(const FakeShell& shell) {
  std::vector<std::string> out;
  for (const auto& event : shell.events_named("chat_delta")) out.push_back(event.payload["delta"]);
  return out;
}

// Pieces the page has not taken wait and go out joined, in order, one event
// at a time; a page that takes each event gets each piece.
TEST(DeltaPump, APageThatIsBehindGetsOneEventAtATimeWithThePiecesJoined) {
  SlowPage page;
  auto pump = chat::DeltaPump::start(page, "request_pump", "session_pump");
  pump->push("a");
  pump->push("b");
  pump->push("c");
  EXPECT_EQ(delta_texts_of(page), (std::vector<std::string>{"a"}));
  EXPECT_EQ(page.take_all(), 1u);
  EXPECT_EQ(delta_texts_of(page), (std::vector<std::string>{"a", "bc"}));
  pump->push("d");
  pump->push("e");
  EXPECT_EQ(page.holding(), 1u) << "never more than one piece event on its way";
  // The end of the stream sends what waits at once, and nothing after it.
  pump->finish();
  pump->push("late");
  EXPECT_EQ(page.take_all(), 1u);
  EXPECT_EQ(delta_texts_of(page), (std::vector<std::string>{"a", "bc", "de"}));
  for (const auto& event : page.events_named("chat_delta")) {
    EXPECT_EQ(event.payload["requestId"], "request_pump");
    EXPECT_EQ(event.payload["speakable"], true);
  }

  FakeShell keeping_up;
  auto steady = chat::DeltaPump::start(keeping_up, "request_steady", "session_pump");
  for (const char* piece : {"x", "", "y"}) steady->push(piece);
  steady->finish();
  EXPECT_EQ(delta_texts_of(keeping_up), (std::vector<std::string>{"x", "", "y"}));
}

TEST_F(StreamCompletion, AStreamToAPageThatIsBehindSendsItsTextJoinedBeforeItsEnd) {
  std::vector<std::string> payloads;
  std::string whole;
  for (int i = 0; i < 200; ++i) {
    payloads.push_back(piece("p" + std::to_string(i) + " "));
    whole += "p" + std::to_string(i) + " ";
  }
  payloads.push_back("[DONE]");
  fake.on("POST", kCompletions, ScriptedResponse::sse(payloads));
  SlowPage page;
  chat::stream::StreamCall call{page, db.state(), *client, request_id, session, token, false, {5s, 20s}};

  auto answer = chat::stream::stream_chat_completion(call, settings, messages);

  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->content, whole);
  std::vector<std::string> texts;
  for (const auto& event : page.events_named("chat_delta")) {
    if (event.payload["phase"].is_null()) texts.push_back(event.payload["delta"]);
    if (event.payload["done"] == true) texts.push_back("<done>");
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"p0 ", whole.substr(3), "<done>"}));
}

TEST_F(StreamCompletion, BrokenTransportsAndBadLinesFailWithoutDoneDelta) {
  struct Case {
    const char* name;
    std::optional<ScriptedResponse> answer;  // none: nothing listens
    std::string error_part;
    std::vector<std::string> pieces;
  };
  auto reset_mid_body = ScriptedResponse::sse({piece("cut")});
  reset_mid_body.end_stream = false;
  reset_mid_body.reset_at_end = true;
  auto closed_mid_body = ScriptedResponse::sse({piece("cut")});
  closed_mid_body.end_stream = false;
  // A failure of the connection reads in plain words naming the provider's
  // address; the client's own text is kept for the log.
  const std::vector<Case> cases{
      {"connection refused", std::nullopt, "Could not connect to the model provider at http://127.0.0.1:", {}},
      {"closed without an answer", ScriptedResponse::close_without_answer(), "closed the connection without answering",
       {}},
      {"reset before the answer", ScriptedResponse::reset(), "closed the connection without answering", {}},
      {"reset mid-body", reset_mid_body, "broke off during the reply", {"cut"}},
      {"chunked body cut off", closed_mid_body, "broke off during the reply", {"cut"}},
      {"malformed JSON", ScriptedResponse::sse({piece("a"), "{nope"}), "parse error", {"a"}},
      {"bare data line", ScriptedResponse::event_stream({"data:\n\n"}), "parse error", {}},
      {"invalid UTF-8", ScriptedResponse::event_stream({"data: \xC3\x28\n"}), "Streaming response is not valid UTF-8",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeProvider provider;
    if (c.answer) provider.on("POST", kCompletions, *c.answer);
    settings.baseUrl = c.answer ? provider.base_url() : fakes::FakeProvider::refused_origin() + "/v1";
    size_t before = deltas().size();

    testing::internal::CaptureStderr();
    auto answer = run();
    const std::string logged = testing::internal::GetCapturedStderr();

    ASSERT_FALSE(answer.ok());
    EXPECT_NE(answer.error().find(c.error_part), std::string::npos) << answer.error();
    if (answer.error().find("model provider at " + settings.baseUrl) != std::string::npos) {
      EXPECT_EQ(answer.error().find("error sending request"), std::string::npos) << answer.error();
      EXPECT_NE(logged.find("error sending request to " + settings.baseUrl + "/chat/completions: "), std::string::npos)
          << logged;
    }
    std::vector<std::string> emitted;
    auto after = deltas();
    for (size_t i = before; i < after.size(); ++i) emitted.push_back(after[i]["delta"]);
    EXPECT_EQ(emitted, c.pieces) << "pieces already sent stay; no done delta follows a failure";
  }
}

TEST_F(StreamCompletion, ASilentProviderEndsTheCallButASteadyStreamIsNeverCut) {
  const chat::ProviderTimeouts short_idle{5s, 1500ms};
  const std::string silence = "The model provider sent nothing for 2 seconds; the request was stopped.";

  fake.on("POST", kCompletions, ScriptedResponse::stall());
  auto held = run(false, short_idle);
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error(), silence) << "held before its headers";

  auto stalling = ScriptedResponse::sse({piece("one"), piece("two")});
  stalling.chunks.push_back({"data: " + piece("three") + "\n\n", 0ms, true});
  fake.on("POST", kCompletions, stalling);
  size_t before = deltas().size();
  auto stalled = run(false, short_idle);
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error(), silence) << "stalled after two pieces";
  EXPECT_EQ(deltas().size(), before + 2);

  // Thirty pieces 100 ms apart last twice the silence bound; each byte
  // restarts it, so the answer arrives whole.
  std::vector<std::string> many;
  std::string expected;
  for (int i = 0; i < 30; ++i) {
    many.push_back(piece(std::to_string(i) + " "));
    expected += std::to_string(i) + " ";
  }
  many.push_back("[DONE]");
  fake.on("POST", kCompletions, ScriptedResponse::sse(many, 100ms));
  auto steady = run(false, short_idle);
  ASSERT_TRUE(steady.ok()) << steady.error();
  EXPECT_EQ(steady->content, expected);
  fake.release_stalls();
}

}  // namespace
