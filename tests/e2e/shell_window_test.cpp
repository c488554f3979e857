// The real GTK shell in-process under Xvfb: the page bridge rules, events
// and replies crossing threads, and the window that stays hidden until the
// page boots or the fallback job shows it.
#include "shell/gtk_shell.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "app/app_handle.h"
#include "shell/bridge.h"
#include "shell/dialogs.h"
#include "shell/main_thread.h"
#include "startup/startup_jobs.h"

namespace {

using namespace std::chrono_literals;

// ---- bridge rules (no display needed) ---------------------------------------

class RecordingHost : public shell::BridgeHost {
 public:
  std::string page_uri() override { return "app://veltrin/index.html"; }
  bool invoke(std::string_view name, const json& args, shell::Reply reply) override {
    invoked.push_back({std::string(name), args});
    if (name != "known") return false;
    reply(json{{"echo", args}});
    return true;
  }
  void page_event(const std::string& event, const json& payload) override { events.push_back({event, payload}); }
  bool window_action(std::string_view action) override {
    actions.emplace_back(action);
    return action == "show" || action == "focus";
  }

  std::vector<std::pair<std::string, json>> invoked;
  std::vector<std::pair<std::string, json>> events;
  std::vector<std::string> actions;
};

Result<json> answer_of(RecordingHost& host, bool origin_ok, const Result<json>& message) {
  std::optional<Result<json>> answer;
  int calls = 0;
  shell::handle_message(host, origin_ok, message, [&](Result<json> result) {
    ++calls;
    answer.emplace(std::move(result));
  });
  EXPECT_EQ(calls, 1) << "every message is answered exactly once";
  return answer.value_or(fail("no answer"));
}

TEST(Bridge, MessagesAreRoutedByKind) {
  struct Case {
    const char* message;
    const char* value;  // null when an error is expected
    const char* error;
  };
  const Case cases[] = {
      {R"({"kind":"invoke","name":"known","args":{"a":1}})", R"({"echo":{"a":1}})", nullptr},
      {R"({"kind":"invoke","name":"known"})", R"({"echo":{}})", nullptr},
      {R"({"kind":"invoke","name":"known","args":null})", R"({"echo":{}})", nullptr},
      {R"({"kind":"invoke","name":"nope","args":{}})", nullptr, "command nope not found"},
      {R"({"kind":"invoke","name":7})", nullptr, "invoke: the command name must be a string"},
      {R"({"kind":"emit","event":"boot-ready"})", "null", nullptr},
      {R"({"kind":"emit","event":42})", nullptr, "emit: the event name must be a string"},
      {R"({"kind":"window","action":"show"})", "null", nullptr},
      {R"({"kind":"window","action":"focus"})", "null", nullptr},
      {R"({"kind":"window","action":"close"})", nullptr, "window: unknown action close"},
      {R"({"kind":"exec"})", nullptr, "unknown message kind: exec"},
      {R"(["invoke","known"])", nullptr, "a bridge message must be an object"},
  };
  for (const auto& c : cases) {
    RecordingHost host;
    auto answer = answer_of(host, true, jsonx::parse(c.message).value());
    if (c.value != nullptr) {
      ASSERT_TRUE(answer.ok()) << c.message << ": " << answer.error();
      EXPECT_EQ(jsonx::dump(answer.value()), c.value) << c.message;
    } else {
      ASSERT_FALSE(answer.ok()) << c.message;
      EXPECT_EQ(answer.error(), c.error) << c.message;
    }
  }
}

TEST(Bridge, EmitsReachThePageEventHookWithTheirPayload) {
  RecordingHost host;
  ASSERT_TRUE(answer_of(host, true, jsonx::parse(R"({"kind":"emit","event":"x","payload":{"n":[1,2]}})").value()).ok());
  ASSERT_TRUE(answer_of(host, true, jsonx::parse(R"({"kind":"emit","event":"y"})").value()).ok());
  ASSERT_EQ(host.events.size(), 2u);
  EXPECT_EQ(host.events[0].first, "x");
  EXPECT_EQ(jsonx::dump(host.events[0].second), R"({"n":[1,2]})");
  EXPECT_TRUE(host.events[1].second.is_null());
}

TEST(Bridge, OtherOriginsAreRefusedBeforeAnythingRuns) {
  RecordingHost host;
  for (const char* message : {R"({"kind":"invoke","name":"known"})", R"({"kind":"emit","event":"boot-ready"})",
                              R"({"kind":"window","action":"show"})"}) {
    auto answer = answer_of(host, false, jsonx::parse(message).value());
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "messages are accepted only from app://veltrin");
  }
  EXPECT_TRUE(host.invoked.empty());
  EXPECT_TRUE(host.events.empty());
  EXPECT_TRUE(host.actions.empty());
}

TEST(Bridge, AppOriginIsExact) {
  const std::pair<const char*, bool> cases[] = {
      {"app://veltrin/index.html", true},  {"app://veltrin", true},          {"app://veltrin/", true},
      {"app://veltrin.evil/index.html", false}, {"app://veltrinx/", false}, {"app://x@veltrin/", false},
      {"app://veltrin:8080/", false},      {"https://veltrin/", false},     {"", false},
  };
  for (const auto& [uri, inside] : cases) EXPECT_EQ(shell::is_app_uri(uri), inside) << uri;
}

TEST(Dialogs, FilterPatternsIgnoreLetterCase) {
  EXPECT_EQ(shell::extension_pattern("pdf"), "*.[pP][dD][fF]");
  EXPECT_EQ(shell::extension_pattern("MP3"), "*.[mM][pP]3");
  EXPECT_EQ(shell::extension_pattern("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
}

// ---- the real window ---------------------------------------------------------

// A page that never shows its own window: it reports that it loaded, boots
// only when asked, calls commands on request and collects sequences.
constexpr const char* kQuietPage = R"HTML(<!doctype html><html><body><p>quiet</p><script>
const post = (m) => window.webkit.messageHandlers.veltrin.postMessage(m);
const seen = [];
const describe = (e) => ({ type: typeof e, text: typeof e === 'string' ? e : String(e && e.message) });
window.__veltrinEvent = (event, payload) => {
  if (event === 'please-boot') post({ kind: 'emit', event: 'boot-ready', payload: null });
  if (event === 'call') post({ kind: 'invoke', name: payload.name, args: payload.args }).then(
    (value) => post({ kind: 'emit', event: 'result', payload: { ok: true, value } }),
    (error) => post({ kind: 'emit', event: 'result', payload: { ok: false, error: describe(error) } }));
  if (event === 'seq') {
    seen.push(payload);
    if (payload === 'end') post({ kind: 'emit', event: 'seq-done', payload: seen });
  }
};
addEventListener('DOMContentLoaded', () =>
  post({ kind: 'emit', event: 'page-loaded', payload: document.visibilityState }));
</script></body></html>)HTML";

std::string brotli(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  size_t size = out.size();
  bool ok = BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                  reinterpret_cast<const uint8_t*>(text.data()), &size,
                                  reinterpret_cast<uint8_t*>(out.data()));
  EXPECT_TRUE(ok);
  out.resize(size);
  return out;
}

const std::string& quiet_page_compressed() {
  static const std::string compressed = brotli(kQuietPage);
  return compressed;
}

const std::array<assets::Asset, 1>& quiet_table() {
  static const std::array<assets::Asset, 1> table{{{"/index.html", quiet_page_compressed()}}};
  return table;
}

/// Runs the main loop until `done` holds or `limit` passes.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class ShellWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
    shell::mark_main_thread();
  }

  void SetUp() override {
    shell::ShellContext context;
    context.product_name = "Veltrin";
    context.version = "0.6.0";
    context.identifier = "test.veltrin";
    context.assets = quiet_table();
    const char* sandbox = std::getenv("VELTRIN_WEBKIT_SANDBOX");
    context.sandbox = sandbox == nullptr || std::string(sandbox) != "0";
    window_ = shell::GtkShell::create(context);
    for (const char* event : {"page-loaded", "result", "seq-done"}) {
      window_->listen(event, [this, name = std::string(event)](const json& payload) {
        received_.push_back({name, payload});
      });
    }
    window_->load_page();
    ASSERT_TRUE(spin_until([this] { return first("page-loaded") != nullptr; })) << "the page never loaded";
  }

  const json* first(const std::string& event) const {
    for (const auto& [name, payload] : received_) {
      if (name == event) return &payload;
    }
    return nullptr;
  }

  std::shared_ptr<shell::GtkShell> window_;
  std::vector<std::pair<std::string, json>> received_;
};

TEST_F(ShellWindow, StaysHiddenUntilThePageBootsThenTheListenerShowsIt) {
  app::AppHandle app(window_);
  window_->listen(std::string(boot::kBootReadyEvent), [app](const json&) { boot::show_main_window(app); });
  EXPECT_EQ(*first("page-loaded"), "hidden");
  // Give the page time to do anything it would do on its own: nothing shows the window.
  spin_until([] { return false; }, 300ms);
  EXPECT_FALSE(window_->window_visible("main"));

  window_->emit("please-boot", nullptr);
  EXPECT_TRUE(spin_until([this] { return window_->window_visible("main"); })) << "boot-ready did not show the window";
  EXPECT_FALSE(window_->window_visible("other"));
  EXPECT_FALSE(window_->window_exists("other"));
}

TEST_F(ShellWindow, FallbackShowsAWindowThatNeverBooted) {
  app::AppHandle app(window_);
  std::atomic<bool> fallback_done{false};
  std::thread fallback([&] {
    boot::fallback_show_main_window(app, 200ms);  // asks visibility from its own thread
    fallback_done = true;
  });
  EXPECT_FALSE(window_->window_visible("main"));
  bool shown = spin_until([&] { return fallback_done.load() && window_->window_visible("main"); });
  fallback.join();
  EXPECT_TRUE(shown) << "the fallback did not show the hidden window";
}

TEST_F(ShellWindow, RepliesFromWorkerThreadsResolveThePagePromise) {
  window_->set_invoke_handler([](std::string_view name, const json& args, shell::Reply reply) {
    if (name == "missing") return false;
    std::thread([name = std::string(name), args, reply] {
      if (name == "fails") return reply(fail("it failed: 失败"));
      reply(json{{"got", args}});
    }).detach();
    return true;
  });
  window_->emit("call", json{{"name", "slow"}, {"args", {{"k", "v"}}}});
  ASSERT_TRUE(spin_until([this] { return first("result") != nullptr; }));
  EXPECT_EQ(jsonx::dump(*first("result")), R"({"ok":true,"value":{"got":{"k":"v"}}})");

  received_.clear();
  window_->emit("call", json{{"name", "fails"}, {"args", json::object()}});
  ASSERT_TRUE(spin_until([this] { return first("result") != nullptr; }));
  EXPECT_EQ((*first("result"))["error"]["text"], "it failed: 失败");

  received_.clear();
  window_->emit("call", json{{"name", "missing"}, {"args", json::object()}});
  ASSERT_TRUE(spin_until([this] { return first("result") != nullptr; }));
  EXPECT_EQ((*first("result"))["error"]["text"], "command missing not found");
}

TEST_F(ShellWindow, EventsFromAnotherThreadArriveAllAndInOrder) {
  constexpr int kEvents = 200;
  std::thread sender([this] {
    for (int i = 0; i < kEvents; ++i) window_->emit("seq", i);
    // Texts that are valid JSON but awkward inside a script.
    window_->emit("seq", "</script>\u2028\"'\\");
    window_->emit("seq", "end");
  });
  sender.join();
  ASSERT_TRUE(spin_until([this] { return first("seq-done") != nullptr; }));
  const json& seen = *first("seq-done");
  ASSERT_EQ(seen.size(), static_cast<size_t>(kEvents + 2));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(seen[i], i) << "event " << i << " out of order";
  EXPECT_EQ(seen[kEvents], "</script>\u2028\"'\\");
}

}  // namespace
