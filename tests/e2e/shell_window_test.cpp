// The real GTK shell in-process under Xvfb: the page bridge rules, events
// and replies crossing threads, and the window that stays hidden until the
// page boots or the fallback job shows it.
#include "shell/gtk_shell.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <brotli/encode.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "db/database.h"
#include "fakes/fake_mcp_server.h"
#include "i18n/catalogue.h"
#include "mcp/register_commands.h"
#include "mcp/stdio_client.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/json_writer.h"
#include "platform/text.h"
#include "shell/answer_parts.h"
#include "shell/argument_parts.h"
#include "shell/bridge.h"
#include "shell/dialogs.h"
#include "shell/main_thread.h"
#include "shell/page_recovery.h"
#include "shell/page_stopped.h"
#include "shell/start_failure.h"
#include "shell/web_start_guard.h"
#include "startup/startup_jobs.h"
#include "support/command_state_test.h"

namespace {

using namespace std::chrono_literals;

// ---- bridge rules (no display needed) ---------------------------------------

class RecordingHost : public shell::BridgeHost {
 public:
  std::string page_uri() override { return "app://veltrin/index.html"; }
  bool invoke(std::string_view name, shell::ArgsSource args, shell::Reply reply, shell::Wanted) override {
    if (name != "known") return false;
    auto value = args();
    if (!value.ok()) {
      reply(value.take_error());
      return true;
    }
    invoked.push_back({std::string(name), *value});
    reply(json{{"echo", *value}});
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

// The window hands an invoke on with the message's text and the command's
// thread takes the arguments from it: what it gets, and every failure, must be
// what decoding the whole message on the main thread gave.
TEST(Bridge, ArgumentsTakenFromTheTextAreThoseOfTheWholeMessage) {
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string cases[] = {
      R"({"kind":"invoke","name":"known","args":{"a":[1,"x",{"b":null}],"c":"\u00e9\u4e2d"}})",
      R"({"kind":"invoke","name":"known"})",
      R"({"kind":"invoke","name":"known","args":null})",
      R"({"kind":"invoke","name":"known","args":{"text":"lone \ud800 half"}})",
      // The envelope is one level: 511 inside it is the deepest a message may go.
      R"({"kind":"invoke","name":"known","args":{"deep":)" + nested(510) + "}}",
      R"({"kind":"invoke","name":"known","args":{"deep":)" + nested(511) + "}}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    RecordingHost host;
    auto whole = answer_of(host, true, jsonx::parse(text));
    auto taken = shell::invoke_args(text);
    ASSERT_EQ(taken.ok(), whole.ok());
    if (!taken.ok()) {
      EXPECT_EQ(taken.error(), whole.error());
      continue;
    }
    EXPECT_EQ(jsonx::dump(json{{"echo", *taken}}), jsonx::dump(*whole));
  }
  auto too_deep = shell::invoke_args(R"({"kind":"invoke","name":"known","args":{"deep":)" + nested(511) + "}}");
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error(), "JSON nesting is deeper than 512 levels");
}

// Parts fill an upload in order; the reader gets the whole text once the
// last one is in, and gives up when the page stops sending (a reload), after
// which the upload takes nothing more.
TEST(Uploads, TheReaderGetsTheWholeTextOrGivesUp) {
  shell::Uploads uploads;
  auto upload = uploads.open("u1");
  ASSERT_NE(upload, nullptr);
  EXPECT_EQ(uploads.open("u1"), nullptr) << "an id under way is not opened twice";
  std::optional<Result<std::string>> read;
  std::thread reader([&] { read.emplace(upload->wait(std::chrono::milliseconds(5000))); });
  for (const char* part : {"{\"a\":", "[1,", "2]}"}) {
    ASSERT_TRUE(uploads.add_part("u1", part, std::string_view(part) == "2]}").ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reader.join();
  ASSERT_TRUE(read->ok()) << read->error();
  EXPECT_EQ(read->value(), "{\"a\":[1,2]}");
  EXPECT_EQ(uploads.add_part("u1", "x", true).error(), "no upload u1 is under way");

  auto left = uploads.open("u2");
  ASSERT_TRUE(uploads.add_part("u2", "{\"a\":", false).ok());
  auto gave_up = left->wait(std::chrono::milliseconds(50));
  ASSERT_FALSE(gave_up.ok());
  EXPECT_EQ(gave_up.error(), "the page stopped sending the command's arguments");
  EXPECT_FALSE(uploads.add_part("u2", "1}", true).ok());
  EXPECT_NE(uploads.open("u2"), nullptr) << "a refused upload's id is free again";

  // One the page left without sending another part is forgotten once the
  // reader gave up.
  auto silent = uploads.open("u3");
  ASSERT_FALSE(silent->wait(std::chrono::milliseconds(20)).ok());
  ASSERT_NE(uploads.open("u4"), nullptr);
  EXPECT_EQ(uploads.add_part("u3", "{}", true).error(), "no upload u3 is under way");
}

// A page that goes while an upload is under way sends nothing more: the
// reader hears so at once, whether it waits already or comes later, and
// an upload already whole is not touched.
TEST(Uploads, APageThatGoesEndsItsUploadsAtOnce) {
  shell::Uploads uploads;
  auto waiting = uploads.open("w");
  auto later = uploads.open("l");
  auto whole = uploads.open("c");
  ASSERT_TRUE(uploads.add_part("w", "{\"a\":", false).ok());
  ASSERT_TRUE(uploads.add_part("c", "{}", true).ok());
  std::optional<Result<std::string>> read;
  std::thread reader([&] { read.emplace(waiting->wait(std::chrono::minutes(5))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  uploads.drop_all();
  reader.join();
  ASSERT_FALSE(read->ok());
  EXPECT_EQ(read->error(), "the page that sent the command's arguments is gone");
  auto late = later->wait(std::chrono::minutes(5));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "the page that sent the command's arguments is gone");
  EXPECT_EQ(whole->wait(std::chrono::minutes(5)).value(), "{}");
  EXPECT_EQ(uploads.add_part("w", "1}", true).error(), "no upload w is under way");
  EXPECT_NE(uploads.open("w"), nullptr) << "the next page may use the id again";
}

// A long answer is cut where no UTF-8 sequence is split, into parts no
// longer than asked; joined they are the text. Each part is handed out
// until all were taken, then the answer is forgotten.
TEST(AnswerParts, PartsAreWholeTextAndTheAnswerGoesOnceAllWereTaken) {
  const std::string texts[] = {
      std::string(10, 'a'),                                  // shorter than one part
      std::string(16, 'a'),                                  // exactly one part
      "abcdefgh" + std::string("\xC3\xA9") + "ijklmnop",     // two bytes across a cut
      "abcdefghijklmno" + std::string("中") + "pq",           // three bytes across a cut
      "abcdefghijklmn" + std::string("😀😀😀😀") + "end",       // four bytes, several times
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto ends = shell::answer_part_ends(text, 16);
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.back(), text.size());
    size_t start = 0;
    std::string joined;
    for (size_t end : ends) {
      ASSERT_GT(end, start);
      ASSERT_LE(end - start, 16u);
      const std::string part = text.substr(start, end - start);
      EXPECT_TRUE(text::is_valid_utf8(part)) << "a part splits a sequence: " << part;
      joined += part;
      start = end;
    }
    EXPECT_EQ(joined, text);
  }
  EXPECT_TRUE(shell::answer_part_ends("", 16).empty());

  shell::AnswerParts answers;
  const std::string text = "[\"" + std::string(40, 'x') + "\"]";
  auto written = std::make_shared<const jsonx::WrittenText>(jsonx::parse(text).value());
  const std::string id = answers.open(written, shell::answer_part_ends(written->view(), 16));
  EXPECT_EQ(answers.take(id, 3).error(), "answer " + id + " has 3 parts");
  EXPECT_EQ(answers.take("answer-none", 0).error(), "no answer answer-none is waiting to be taken");
  std::string joined;
  for (size_t index : {0u, 1u, 1u, 2u}) {
    auto part = answers.take(id, index);
    ASSERT_TRUE(part.ok()) << index << ": " << part.error();
    if (index != 1 || joined.size() < 32) joined += part->bytes;
  }
  EXPECT_EQ(joined, text);
  EXPECT_EQ(answers.size(), 0u) << "an answer whose parts were all taken is forgotten";
  EXPECT_FALSE(answers.take(id, 0).ok());

  // A page that goes leaves no answer behind.
  answers.open(written, {written->view().size()});
  answers.clear();
  EXPECT_EQ(answers.size(), 0u);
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

// A page's reply holds WebKit objects only the main thread may release, and
// copies of it pass through lanes and workers; whichever copy is dropped
// last, the release happens on the main thread, after what runs there now.
TEST(MainThread, ALastHoldDroppedOnAnotherThreadIsReleasedOnTheMainThread) {
  shell::mark_main_thread();
  std::atomic<int> on_main{0};
  std::atomic<int> elsewhere{0};
  struct Noted {
    std::atomic<int>* on_main;
    std::atomic<int>* elsewhere;
    ~Noted() { ++*(shell::on_main_thread() ? on_main : elsewhere); }
  };
  auto held = shell::released_on_main(std::make_unique<Noted>(&on_main, &elsewhere));
  auto worker_copy = held;
  held.reset();
  std::thread([copy = std::move(worker_copy)]() mutable { copy.reset(); }).join();
  EXPECT_EQ(on_main.load() + elsewhere.load(), 0) << "released on the thread that dropped it";
  for (int turn = 0; turn < 100 && on_main.load() == 0; ++turn) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(on_main.load(), 1);
  EXPECT_EQ(elsewhere.load(), 0);

  // Dropped on the main thread, it goes at once.
  shell::released_on_main(std::make_unique<Noted>(&on_main, &elsewhere)).reset();
  EXPECT_EQ(on_main.load(), 2);
}

// WebKit reads a starting process's id as one byte with its credentials;
// when the process died first, the read finds the socket closed and WebKit
// would end the program. That read, and only that one, is answered with a
// process id no process has, so WebKit sees an ordinary end of the process.
TEST(WebStartGuard, OnlyTheIdReadOfAGoneProcessIsAnswered) {
  shell::mark_main_thread();
  struct Read {
    ssize_t got = -1;
    std::optional<pid_t> pid;
  };
  // A read shaped as WebKit's: one byte, room for one set of credentials.
  auto read_id = [](int socket, int flags = 0, size_t room = CMSG_SPACE(sizeof(ucred))) {
    char byte = 1;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[64] = {};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = room;
    Read read;
    read.got = recvmsg(socket, &message, flags);
    if (read.got > 0 && message.msg_controllen > 0) {
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      if (header != nullptr && header->cmsg_type == SCM_CREDENTIALS) {
        ucred credentials{};
        std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
        read.pid = credentials.pid;
      }
    }
    return read;
  };
  struct Pair {
    int reader = -1;
    int writer = -1;
    explicit Pair(bool credentials) {
      int fds[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      reader = fds[0];
      writer = fds[1];
      int on = credentials ? 1 : 0;
      EXPECT_EQ(setsockopt(reader, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    }
    void close_writer() { close(std::exchange(writer, -1)); }
    ~Pair() {
      if (writer >= 0) close(writer);
      close(reader);
    }
  };

  {  // The process said its id: read as it is.
    Pair pair(true);
    ASSERT_EQ(write(pair.writer, "", 1), 1);
    const Read read = read_id(pair.reader);
    EXPECT_EQ(read.got, 1);
    EXPECT_EQ(read.pid, getpid());
  }
  {  // The process died first: the id of no process.
    Pair pair(true);
    pair.close_writer();
    const Read read = read_id(pair.reader);
    EXPECT_EQ(read.got, 1);
    EXPECT_EQ(read.pid, shell::kGoneProcessId);
    EXPECT_NE(kill(shell::kGoneProcessId, 0), 0) << "a process has the id given for a gone one";
  }
  // Every other read of a closed socket still finds it closed: no
  // credentials asked for, other flags, another room, another thread.
  {
    Pair pair(false);
    pair.close_writer();
    EXPECT_EQ(read_id(pair.reader).got, 0);
  }
  {
    Pair pair(true);
    pair.close_writer();
    EXPECT_EQ(read_id(pair.reader, MSG_PEEK).got, 0);
    EXPECT_EQ(read_id(pair.reader, 0, CMSG_SPACE(sizeof(ucred)) + 8).got, 0);
    ssize_t elsewhere = -1;
    std::thread([&] { elsewhere = read_id(pair.reader).got; }).join();
    EXPECT_EQ(elsewhere, 0);
  }
}

TEST(PageRecovery, APageIsLoadedAgainAfterAnEndNotAskedForAndToldOnce) {
  using Clock = shell::PageRecovery::Clock;
  const auto start = Clock::time_point{} + std::chrono::hours(1);
  shell::PageRecovery recovery;
  EXPECT_EQ(recovery.notice_on_boot(), std::nullopt) << "a first start is no recovery";
  EXPECT_FALSE(recovery.process_ended(shell::ProcessEnd::ByProgram, start));
  EXPECT_EQ(recovery.notice_on_boot(), std::nullopt);

  EXPECT_TRUE(recovery.process_ended(shell::ProcessEnd::OutOfMemory, start));
  EXPECT_EQ(recovery.notice_on_boot(), json({{"reason", "memory"}}));
  EXPECT_EQ(recovery.notice_on_boot(), std::nullopt) << "the notice is given once";
  EXPECT_TRUE(recovery.process_ended(shell::ProcessEnd::Crashed, start + 1s));
  EXPECT_EQ(recovery.notice_on_boot(), json({{"reason", "crashed"}}));
}

TEST(PageRecovery, APageThatKeepsEndingItsProcessIsNotLoadedWithoutEnd) {
  using Clock = shell::PageRecovery::Clock;
  const auto start = Clock::time_point{} + std::chrono::hours(1);
  shell::PageRecovery recovery;
  for (int i = 0; i < shell::kRecoveriesPerWindow; ++i) {
    EXPECT_TRUE(recovery.process_ended(shell::ProcessEnd::Crashed, start + i * 1s)) << i;
  }
  EXPECT_FALSE(recovery.process_ended(shell::ProcessEnd::Crashed, start + 5s));
  // Once the first of them is a window's length behind, one more load is made.
  EXPECT_TRUE(recovery.process_ended(shell::ProcessEnd::Crashed, start + shell::kRecoveryWindow));
  EXPECT_FALSE(recovery.process_ended(shell::ProcessEnd::Crashed, start + shell::kRecoveryWindow + 500ms));
}

// A reload after an end that never says "boot-ready" is given up on once the
// wait ran out, and only the load still awaited counts.
TEST(PageRecovery, AReloadThatNeverSaysReadyIsOverdueOnlyWhileStillAwaited) {
  using Clock = shell::PageRecovery::Clock;
  const auto start = Clock::time_point{} + std::chrono::hours(1);
  const auto wait = shell::kRecoveredBootWait;
  shell::PageRecovery recovery;
  EXPECT_FALSE(recovery.boot_overdue(start + 10 * wait)) << "nothing loaded again, nothing awaited";

  recovery.page_loaded_again(start);
  EXPECT_FALSE(recovery.boot_overdue(start + wait - 1ms));
  EXPECT_TRUE(recovery.boot_overdue(start + wait));
  EXPECT_TRUE(recovery.boot_overdue(start + wait + 1ms)) << "asking does not settle it";

  struct Case {
    const char* what;
    std::function<void(shell::PageRecovery&)> then;
    bool overdue;
  };
  const Case cases[] = {
      {"the page said boot-ready", [](shell::PageRecovery& r) { r.notice_on_boot(); }, false},
      {"its process ended", [&](shell::PageRecovery& r) { r.process_ended(shell::ProcessEnd::Crashed, start + 1s); }, false},
      {"the program ended a process itself",
       [&](shell::PageRecovery& r) { r.process_ended(shell::ProcessEnd::ByProgram, start + 1s); }, true},
      // A check left from the load before finds the newer one not yet late.
      {"it was loaded again later", [&](shell::PageRecovery& r) { r.page_loaded_again(start + 5s); }, false},
  };
  for (const auto& c : cases) {
    shell::PageRecovery fresh;
    fresh.page_loaded_again(start);
    c.then(fresh);
    EXPECT_EQ(fresh.boot_overdue(start + wait), c.overdue) << c.what;
  }
}

TEST(PageRecovery, AStalledStartCountsAsAnEndTowardsTheLimit) {
  using Clock = shell::PageRecovery::Clock;
  const auto start = Clock::time_point{} + std::chrono::hours(1);
  shell::PageRecovery recovery;
  EXPECT_TRUE(recovery.process_ended(shell::ProcessEnd::Crashed, start));
  recovery.page_loaded_again(start);
  EXPECT_TRUE(recovery.process_ended(shell::ProcessEnd::Stalled, start + shell::kRecoveredBootWait));
  EXPECT_EQ(recovery.notice_on_boot(), json({{"reason", "crashed"}})) << "the page is told what it can show";
  for (int i = 2; i < shell::kRecoveriesPerWindow; ++i) {
    EXPECT_TRUE(recovery.process_ended(shell::ProcessEnd::Stalled, start + 20s + i * 1s)) << i;
  }
  // A start that never finishes is not retried without end: the window then
  // says the page stopped.
  EXPECT_FALSE(recovery.process_ended(shell::ProcessEnd::Stalled, start + 40s));
}

// ---- the real window ---------------------------------------------------------

// A page that never shows its own window: it reports that it loaded, boots
// only when asked, calls commands on request (as the interface does, the
// message as JSON text) and collects sequences.
// Answers arrive as JSON text, which the page parses as the interface does.
constexpr const char* kQuietPage = R"HTML(<!doctype html><html><body><p>quiet</p><script>
const post = (m) => window.webkit.messageHandlers.veltrin.postMessage(m);
const seen = [];
const describe = (e) => ({ type: typeof e, text: typeof e === 'string' ? e : String(e && e.message) });
const decode = (raw) => (typeof raw === 'string' ? JSON.parse(raw) : raw);
// A long answer comes as {answer, parts}: its parts are taken one by one, as
// the interface takes them (two at a time there).
const takeParts = async (raw) => {
  if (!raw || typeof raw !== 'object') return { raw, parts: 0 };
  const texts = [];
  for (let index = 0; index < raw.parts; index++) texts.push(await post({ kind: 'answer-part', answer: raw.answer, index }));
  return { raw: texts.join(''), parts: raw.parts };
};
window.__veltrinEvent = (event, payload) => {
  if (event === 'please-boot') post({ kind: 'emit', event: 'boot-ready', payload: null });
  if (event === 'call') post({ kind: 'invoke', name: payload.name,
                               text: JSON.stringify({ kind: 'invoke', name: payload.name, args: payload.args }) }).then(takeParts).then(
    ({ raw, parts }) => {
      const value = decode(raw);
      post({ kind: 'emit', event: 'result', payload: { ok: true, value, text: JSON.stringify(value), parts, tag: payload.tag } });
    },
    (error) => post({ kind: 'emit', event: 'result', payload: { ok: false, error: describe(error), tag: payload.tag } }));
  if (event === 'call-in-parts') {
    // As the interface sends a long text: the invoke names an upload, the
    // parts follow one at a time; a stray part is refused.
    const text = JSON.stringify({ kind: 'invoke', name: payload.name, args: payload.args });
    const upload = 'upload-' + payload.tag;
    const answer = post({ kind: 'invoke', name: payload.name, upload });
    (async () => {
      const stray = await post({ kind: 'part', upload: 'nobody', text: '{}', last: true }).then(() => 'taken', describe);
      for (let start = 0; start < text.length; start += payload.size) {
        await post({ kind: 'part', upload, text: text.slice(start, start + payload.size), last: start + payload.size >= text.length });
      }
      const raw = await answer;
      post({ kind: 'emit', event: 'result', payload: { ok: true, value: decode(raw), stray, tag: payload.tag } });
    })().catch((error) => post({ kind: 'emit', event: 'result', payload: { ok: false, error: describe(error), tag: payload.tag } }));
  }
  if (event === 'upload-then-leave') {
    // The first part of an upload, then the page goes: no part follows.
    const upload = 'upload-left';
    post({ kind: 'invoke', name: 'any', upload });
    post({ kind: 'part', upload, text: '{"kind":"invoke",', last: false }).then(() => location.reload());
  }
  if (event === 'ask-part') post({ kind: 'answer-part', answer: payload, index: 0 }).then(
    () => post({ kind: 'emit', event: 'result', payload: { ok: true, tag: 'ask-part' } }),
    (error) => post({ kind: 'emit', event: 'result', payload: { ok: false, error: describe(error), tag: 'ask-part' } }));
  if (event === 'hold-end') {
    window.__veltrinEnding = payload === 'writes'
      ? () => new Promise((resolve) => setTimeout(() => post({ kind: 'emit', event: 'end-written', payload: null }).then(() => resolve(true)), 300))
      : () => new Promise(() => {});
    post({ kind: 'emit', event: 'pong', payload: 'held' });
  }
  if (event === 'ping') post({ kind: 'emit', event: 'pong', payload });
  if (event === 'say-language') post({ kind: 'emit', event: 'page-language', payload }).then(
    () => post({ kind: 'emit', event: 'pong', payload: 'language' }));
  if (event === 'page_recovered') post({ kind: 'emit', event: 'recovered-told', payload });
  if (event === 'hold-close') {
    window.__veltrinCloseRequested = payload === null ? undefined : () => {
      post({ kind: 'emit', event: 'close-asked', payload });
      return payload;
    };
    post({ kind: 'emit', event: 'pong', payload: 'held' });
  }
  if (event === 'close-self') post({ kind: 'window', action: 'close' });
  if (event === 'count-frames') {
    let frames = 0;
    const end = performance.now() + payload;
    const tick = (now) => { if (now < end) { frames++; requestAnimationFrame(tick); } else post({ kind: 'emit', event: 'frames', payload: frames }); };
    requestAnimationFrame(tick);
  }
  if (event === 'fetch-types') Promise.all(payload.map((path) => fetch(path).then((r) => [path, r.headers.get('content-type')])))
    .then((types) => post({ kind: 'emit', event: 'types', payload: Object.fromEntries(types) }));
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

const std::array<assets::Asset, 5>& quiet_table() {
  static const std::string script = brotli("export {};");
  static const std::string style = brotli("p {}");
  static const std::string manifest = brotli("{\"canvas\":760}");
  static const std::string image = brotli(std::string("\x89PNG\r\n\x1a\n", 8));
  static const std::array<assets::Asset, 5> table{{{"/index.html", quiet_page_compressed()},
                                                    {"/assets/index.js", script},
                                                    {"/assets/index.css", style},
                                                    {"/poses/manifest.json", manifest},
                                                    {"/app-icon.png", image}}};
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

size_t count(const std::vector<std::pair<std::string, json>>& received, const std::string& event) {
  return static_cast<size_t>(std::count_if(received.begin(), received.end(), [&](const auto& e) { return e.first == event; }));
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
    for (const char* event :
         {"page-loaded", "result", "seq-done", "pong", "frames", "types", "close-asked", "end-written", "recovered-told"}) {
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

/// The engine's page processes below this one, found through /proc, with
/// when each started (in clock ticks since boot).
std::vector<std::pair<pid_t, unsigned long long>> web_processes() {
  struct About {
    pid_t parent;
    std::string name;
    unsigned long long started;
  };
  std::map<pid_t, About> all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    std::string skipped;
    for (int field = 5; field < 22; ++field) fields >> skipped;  // up to the start time, field 22
    unsigned long long started = 0;
    fields >> started;
    if (state == "Z") continue;
    all[static_cast<pid_t>(std::stol(name))] = {static_cast<pid_t>(parent), stat.substr(open + 1, close - open - 1), started};
  }
  std::vector<std::pair<pid_t, unsigned long long>> found;
  std::vector<pid_t> queue{getpid()};
  while (!queue.empty()) {
    const pid_t parent = queue.back();
    queue.pop_back();
    for (const auto& [pid, about] : all) {
      if (about.parent != parent) continue;
      queue.push_back(pid);
      if (about.name == "WebKitWebProces") found.emplace_back(pid, about.started);
    }
  }
  return found;
}

// The web process started last (this test's window's: windows of earlier
// tests in this binary may still have theirs); -1 where there is none.
pid_t newest_web_process() {
  const auto all = web_processes();
  return all.empty() ? pid_t{-1}
                     : std::max_element(all.begin(), all.end(), [](const auto& a, const auto& b) {
                         return a.second < b.second;
                       })->first;
}

TEST_F(ShellWindow, AKilledWebProcessBringsThePageBackWhichIsToldSoOnce) {
  // The newest web process is this test's window's: windows of earlier
  // tests in this binary may still have theirs.
  const auto before = web_processes();
  ASSERT_FALSE(before.empty()) << "no web process under the test";
  const pid_t killed =
      std::max_element(before.begin(), before.end(), [](const auto& a, const auto& b) { return a.second < b.second; })->first;
  received_.clear();
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(spin_until([this] { return first("page-loaded") != nullptr; })) << "the page was not loaded again";
  for (const auto& [pid, started] : web_processes()) EXPECT_NE(pid, killed);

  window_->emit("please-boot", nullptr);
  ASSERT_TRUE(spin_until([this] { return first("recovered-told") != nullptr; })) << "the page was not told";
  EXPECT_EQ(*first("recovered-told"), json({{"reason", "crashed"}}));

  // Told once: a later start of the same page (a reload of its own) hears nothing.
  window_->emit("please-boot", nullptr);
  window_->emit("ping", "after");
  ASSERT_TRUE(spin_until([this] { return first("pong") != nullptr; }));
  spin_until([] { return false; }, 200ms);
  EXPECT_EQ(count(received_, "recovered-told"), 1U);
}

TEST_F(ShellWindow, AFourthDeathWithinAMinuteShowsWhyInThePagesLanguageAndOffersThePageAgain) {
  window_->emit("say-language", "zh");
  ASSERT_TRUE(spin_until([this] { return first("pong") != nullptr; }));
  for (int death = 1; death <= shell::kRecoveriesPerWindow + 1; ++death) {
    SCOPED_TRACE(death);
    const pid_t killed = newest_web_process();
    ASSERT_GT(killed, 0) << "no web process under the test";
    received_.clear();
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    if (death <= shell::kRecoveriesPerWindow) {
      ASSERT_TRUE(spin_until([this] { return first("page-loaded") != nullptr; })) << "the page was not loaded again";
      EXPECT_EQ(window_->page_stopped_notice(), nullptr);
    }
  }
  ASSERT_TRUE(spin_until([this] { return window_->page_stopped_notice() != nullptr; })) << "the window said nothing";
  GtkWidget* notice = window_->page_stopped_notice();
  EXPECT_EQ(shell::page_stopped_text(notice), i18n::lookup(true, "shell.pageStopped"));
  EXPECT_EQ(shell::page_stopped_button(notice), "重新加载页面");
  spin_until([] { return false; }, 300ms);
  EXPECT_EQ(first("page-loaded"), nullptr) << "the page was loaded again by itself a fourth time";

  shell::press_load_again(notice);
  ASSERT_TRUE(spin_until([this] { return first("page-loaded") != nullptr; })) << "the button did not load the page";
  EXPECT_EQ(window_->page_stopped_notice(), nullptr);
}

// The quiet page says "boot-ready" only when asked: loaded again after its
// process was killed and never asked, it stands for a start that stalled.
TEST_F(ShellWindow, APageLoadedAgainThatNeverSaysReadyIsEndedAndLoadedOnceMore) {
  const pid_t killed = newest_web_process();
  ASSERT_GT(killed, 0) << "no web process under the test";
  received_.clear();
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(spin_until([this] { return first("page-loaded") != nullptr; })) << "the page was not loaded again";
  const pid_t stalled = newest_web_process();
  ASSERT_GT(stalled, 0);

  received_.clear();
  EXPECT_FALSE(spin_until([this] { return first("page-loaded") != nullptr; }, shell::kRecoveredBootWait - 2s))
      << "a page still within its wait was given up on";
  ASSERT_TRUE(spin_until([this] { return first("page-loaded") != nullptr; }, 15s)) << "the stalled page was left as it was";
  const auto gone = [&] {
    const auto all = web_processes();
    return std::none_of(all.begin(), all.end(), [&](const auto& process) { return process.first == stalled; });
  };
  EXPECT_TRUE(spin_until(gone, 5s)) << "the stalled start's process was not ended";
  EXPECT_EQ(window_->page_stopped_notice(), nullptr);

  window_->emit("please-boot", nullptr);
  ASSERT_TRUE(spin_until([this] { return first("recovered-told") != nullptr; })) << "the page was not told";
  EXPECT_EQ(*first("recovered-told"), json({{"reason", "crashed"}}));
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
  window_->set_invoke_handler([](std::string_view name, shell::ArgsSource args, shell::Reply reply, shell::Wanted) {
    if (name == "missing") return false;
    std::thread([name = std::string(name), args, reply] {
      if (name == "fails") return reply(fail("it failed: 失败"));
      reply(json{{"got", args().value()}});
    }).detach();
    return true;
  });
  window_->emit("call", json{{"name", "slow"}, {"args", {{"k", "v"}}}});
  ASSERT_TRUE(spin_until([this] { return first("result") != nullptr; }));
  EXPECT_EQ(jsonx::dump((*first("result"))["value"]), R"({"got":{"k":"v"}})");

  received_.clear();
  window_->emit("call", json{{"name", "fails"}, {"args", json::object()}});
  ASSERT_TRUE(spin_until([this] { return first("result") != nullptr; }));
  EXPECT_EQ((*first("result"))["error"]["text"], "it failed: 失败");

  received_.clear();
  window_->emit("call", json{{"name", "missing"}, {"args", json::object()}});
  ASSERT_TRUE(spin_until([this] { return first("result") != nullptr; }));
  EXPECT_EQ((*first("result"))["error"]["text"], "command missing not found");
}

// A long text comes as an upload and its parts: the command runs with the
// whole text once the last part is in, on the thread that asks for it.
TEST_F(ShellWindow, AnUploadInPartsReachesTheCommandWhole) {
  window_->set_invoke_handler([](std::string_view, shell::ArgsSource args, shell::Reply reply, shell::Wanted) {
    std::thread([args, reply] {
      auto value = args();
      if (!value.ok()) return reply(value.take_error());
      reply(json{{"got", *value}});
    }).detach();
    return true;
  });
  const std::string long_text = std::string(5000, 'a') + "中文 🙂 " + std::string(5000, 'b');
  window_->emit("call-in-parts",
                json{{"name", "any"}, {"args", {{"t", long_text}, {"n", 7}}}, {"tag", "one"}, {"size", 997}});
  ASSERT_TRUE(spin_until([this] { return first("result") != nullptr; }));
  const json& result = *first("result");
  ASSERT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(result["value"]["got"]["t"], long_text);
  EXPECT_EQ(result["value"]["got"]["n"], 7);
  EXPECT_EQ(result["stray"]["text"], "no upload nobody is under way");
}

// A long answer reaches the page in parts, each asked for on its own, and
// the page that joins them has the program's text: every character and the
// order of its keys. A part nobody kept is refused.
TEST_F(ShellWindow, ALongAnswerReachesThePageInPartsWhole) {
  json rows = json::array();
  for (int i = 0; i < 3000; ++i) rows.push_back(json{{"zeta", i}, {"text", "第 " + std::to_string(i) + " 行 😀 é"}, {"alpha", nullptr}});
  const std::string expected = jsonx::dump(rows);
  ASSERT_GT(expected.size(), 2 * shell::kAnswerPartBytes);
  window_->set_invoke_handler([rows](std::string_view, shell::ArgsSource, shell::Reply reply, shell::Wanted) {
    std::thread([rows, reply] { reply(rows); }).detach();
    return true;
  });
  window_->emit("call", json{{"name", "any"}, {"args", json::object()}, {"tag", "long"}});
  ASSERT_TRUE(spin_until([this] { return first("result") != nullptr; }));
  const json& result = *first("result");
  ASSERT_EQ(result["ok"], true) << result.dump().substr(0, 300);
  EXPECT_EQ(result["text"], expected);
  EXPECT_EQ(result["parts"], (expected.size() + shell::kAnswerPartBytes - 1) / shell::kAnswerPartBytes)
      << "parts of the longest size, each ending on a whole character";

  received_.clear();
  window_->emit("ask-part", "answer-1");
  ASSERT_TRUE(spin_until([this] { return first("result") != nullptr; }));
  EXPECT_EQ((*first("result"))["error"]["text"], "no answer answer-1 is waiting to be taken");
}

// The page reloads after the first part of an upload: the command waiting
// for the rest hears at once that its page is gone, not after the wait for a
// part, and the new page's commands run.
TEST_F(ShellWindow, AnUploadEndsWithThePageThatSentIt) {
  std::atomic<int> answered{0};
  std::string error;
  std::mutex mutex;
  window_->set_invoke_handler([&](std::string_view, shell::ArgsSource args, shell::Reply reply, shell::Wanted) {
    std::thread([&, args, reply] {
      auto value = args();
      {
        std::lock_guard lock(mutex);
        if (!value.ok()) error = value.error();
      }
      reply(value.ok() ? json(true) : json(false));
      ++answered;
    }).detach();
    return true;
  });
  const size_t loads = count(received_, "page-loaded");
  window_->emit("upload-then-leave", nullptr);
  ASSERT_TRUE(spin_until([&] { return count(received_, "page-loaded") > loads; })) << "the page did not reload";
  ASSERT_TRUE(spin_until([&] { return answered.load() == 1; }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(error, "the page that sent the command's arguments is gone");
}

// An end nobody is asked about waits for the page to write what it holds,
// and no longer than its wait for a page that never says it is done.
TEST_F(ShellWindow, AnEndLetsThePageWriteWhatItHoldsFirst) {
  auto hold = [this](const char* how) {
    const size_t before = count(received_, "pong");
    window_->emit("hold-end", how);
    return spin_until([&] { return count(received_, "pong") > before; });
  };
  bool ended = false;
  ASSERT_TRUE(hold("writes"));
  window_->let_page_finish([&] { ended = true; });
  ASSERT_TRUE(spin_until([&] { return ended; }));
  EXPECT_EQ(count(received_, "end-written"), 1u) << "the end came before the page had written";

  ended = false;
  ASSERT_TRUE(hold("hangs"));
  window_->let_page_finish([&] { ended = true; });
  EXPECT_TRUE(spin_until([&] { return ended; }, std::chrono::milliseconds(shell::kEndWriteWaitMs * 3)))
      << "a page that never finishes held the end";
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

// A record reaches the page with its keys in the order the program wrote
// them, nested ones included; texts and plain values arrive as themselves.
TEST_F(ShellWindow, AnswersKeepTheProgramsKeyOrder) {
  const std::vector<std::string> answers = {
      R"({"id":"session_1","agentId":"a","agentName":"n","title":"t","workspaceDir":null,"createdAt":1,"updatedAt":2,"channelSource":"local"})",
      R"([{"zeta":1,"alpha":{"y":true,"b":[3,2,1],"a":null}},{"name":"x","id":"y"}])",
      R"("just text")", "null", "0"};
  window_->set_invoke_handler([&answers](std::string_view, shell::ArgsSource args, shell::Reply reply, shell::Wanted) {
    std::thread([text = answers.at(args().value()["n"].get<size_t>()), reply] { reply(jsonx::parse(text).value()); })
        .detach();
    return true;
  });
  for (size_t n = 0; n < answers.size(); ++n) {
    received_.clear();
    window_->emit("call", json{{"name", "any"}, {"args", {{"n", n}}}});
    ASSERT_TRUE(spin_until([this] { return first("result") != nullptr; }));
    ASSERT_EQ((*first("result"))["ok"], true) << answers[n];
    EXPECT_EQ((*first("result"))["text"], answers[n]);
  }
}

// fetch() sees the content type of every kind of asset in the headers.
TEST_F(ShellWindow, AssetAnswersCarryTheirContentType) {
  window_->emit("fetch-types", json::array({"/index.html", "/assets/index.js", "/assets/index.css",
                                            "/poses/manifest.json", "/app-icon.png", "/some/route"}));
  ASSERT_TRUE(spin_until([this] { return first("types") != nullptr; }));
  // The page's object crosses back as a map: compare without order.
  EXPECT_EQ(jsonx::sorted(*first("types")), jsonx::sorted(json{{"/index.html", "text/html"},
                                   {"/assets/index.js", "text/javascript"},
                                   {"/assets/index.css", "text/css"},
                                   {"/poses/manifest.json", "application/json"},
                                   {"/app-icon.png", "image/png"},
                                   {"/some/route", "text/html"}}));
}

/// The window that holds the web view: what the user's close button acts on.
GtkWindow* main_gtk_window() {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    // The window holds its view in a stack, beside the notice shown when the page stops.
    GtkWidget* child = GTK_IS_BIN(item->data) ? gtk_bin_get_child(GTK_BIN(item->data)) : nullptr;
    GtkWidget* page = child != nullptr && GTK_IS_STACK(child) ? gtk_stack_get_child_by_name(GTK_STACK(child), "page") : nullptr;
    if (page != nullptr && WEBKIT_IS_WEB_VIEW(page)) found = GTK_WINDOW(item->data);
  }
  g_list_free(windows);
  return found;
}

// The close button asks the page first: a page holding unsaved edits keeps
// the window (and asks its user), any other answer, or none, closes it, and
// the page can close its window itself once the user agreed.
TEST_F(ShellWindow, TheCloseButtonClosesUnlessThePageKeepsTheWindow) {
  window_->show_window("main");
  ASSERT_TRUE(spin_until([] { return main_gtk_window() != nullptr && gtk_widget_get_realized(GTK_WIDGET(main_gtk_window())); }));
  auto hold = [this](const json& answer) {
    const size_t before = count(received_, "pong");
    window_->emit("hold-close", answer);
    return spin_until([&] { return count(received_, "pong") > before; });
  };

  ASSERT_TRUE(hold(true));
  gtk_window_close(main_gtk_window());
  ASSERT_TRUE(spin_until([this] { return count(received_, "close-asked") == 1; })) << "the page was not asked";
  spin_until([] { return false; }, std::chrono::milliseconds(shell::kCloseAnswerWaitMs + 500));
  EXPECT_TRUE(window_->window_exists("main")) << "the page kept the window, past the wait too";

  // The user agreed: the page closes its own window.
  window_->emit("close-self", nullptr);
  EXPECT_TRUE(spin_until([this] { return !window_->window_exists("main"); })) << "the page could not close its window";
}

TEST_F(ShellWindow, TheCloseButtonClosesAPageThatSaysNo) {
  window_->show_window("main");
  ASSERT_TRUE(spin_until([] { return main_gtk_window() != nullptr && gtk_widget_get_realized(GTK_WIDGET(main_gtk_window())); }));
  window_->emit("hold-close", false);
  ASSERT_TRUE(spin_until([this] { return count(received_, "pong") == 1; }));
  gtk_window_close(main_gtk_window());
  // Well before the wait would run out.
  EXPECT_TRUE(spin_until([this] { return !window_->window_exists("main"); }, std::chrono::milliseconds(shell::kCloseAnswerWaitMs / 2)));
  EXPECT_EQ(count(received_, "close-asked"), 1u);
}

// The page of the other tests has no answer at all (as a page that failed to load).
TEST_F(ShellWindow, TheCloseButtonClosesAPageWithoutAnAnswer) {
  window_->show_window("main");
  ASSERT_TRUE(spin_until([] { return main_gtk_window() != nullptr && gtk_widget_get_realized(GTK_WIDGET(main_gtk_window())); }));
  gtk_window_close(main_gtk_window());
  EXPECT_TRUE(spin_until([this] { return !window_->window_exists("main"); }, std::chrono::milliseconds(shell::kCloseAnswerWaitMs / 2)));
}

/// GTK's own file dialog once it is on screen, or null.
GtkWidget* shown_file_dialog() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) found = GTK_WIDGET(item->data);
  }
  g_list_free(windows);
  return found;
}

// A session that asks for the portal (GTK_USE_PORTAL) but has no bus to
// reach it: the native chooser used to show nothing and never answer.
TEST_F(ShellWindow, FileDialogsShowAndAnswerWhereNoPortalCanBeReached) {
  const char* saved_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Put the environment back however the test ends: the window tests after
  // this one must not run without a bus.
  struct RestoreEnvironment {
    std::optional<std::string> bus;
    ~RestoreEnvironment() {
      unsetenv("GTK_USE_PORTAL");
      if (bus) setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
      else unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  } restore{saved_bus ? std::optional<std::string>(saved_bus) : std::nullopt};
  setenv("GTK_USE_PORTAL", "1", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/veltrin-test-bus", 1);
  EXPECT_FALSE(shell::file_portal_reachable());

  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  struct Case {
    shell::DialogKind kind;
    gint response;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {shell::DialogKind::Save, GTK_RESPONSE_ACCEPT, {(folder / "notes.md").string()}},
      {shell::DialogKind::OpenFiles, GTK_RESPONSE_CANCEL, {}},
  };
  for (const auto& c : cases) {
    FileDialogRequest request;
    request.title = "Pick";
    request.start_folder = folder.string();
    request.default_name = "notes.md";
    struct Outcome {
      std::atomic<bool> done{false};
      std::vector<std::string> paths{"unanswered"};
    };
    auto outcome = std::make_shared<Outcome>();
    std::thread worker([outcome, request, kind = c.kind] {
      outcome->paths = shell::run_file_dialog([] { return nullptr; }, kind, request);
      outcome->done = true;
    });
    GtkWidget* dialog = nullptr;
    const bool shown = spin_until([&] { return (dialog = shown_file_dialog()) != nullptr; }, 10s);
    if (shown) gtk_dialog_response(GTK_DIALOG(dialog), c.response);
    const bool answered = spin_until([&] { return outcome->done.load(); }, 10s);
    // A dialog that never answers would hold the worker for good: leave it behind.
    if (answered) worker.join();
    else worker.detach();
    EXPECT_TRUE(shown) << "a dialog the user can see";
    ASSERT_TRUE(answered);
    EXPECT_EQ(outcome->paths, c.expected);
  }
}

TEST(StartFailure, TheDialogNamesTheFailureInTheUsersLanguage) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const std::string detail = "Failed to setup app: error encountered during setup hook: database or disk is full";
  const std::pair<const char*, const char*> cases[] = {{"en_US.UTF-8", "Veltrin could not start"},
                                                       {"zh_CN.UTF-8", "Veltrin 无法启动"}};
  for (const auto& [language, headline] : cases) {
    env::set_for_testing("LANG", language);
    env::set_for_testing("LC_ALL", std::nullopt);
    env::set_for_testing("LC_MESSAGES", std::nullopt);
    GtkWidget* dialog = shell::build_start_failure_dialog("Veltrin", detail);
    gchar* primary = nullptr;
    gchar* secondary = nullptr;
    g_object_get(dialog, "text", &primary, "secondary-text", &secondary, nullptr);
    EXPECT_STREQ(primary, headline);
    EXPECT_EQ(std::string(secondary != nullptr ? secondary : ""), detail);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Veltrin");
    g_free(primary);
    g_free(secondary);
    gtk_widget_destroy(dialog);
  }
  env::clear_testing_overrides();
}

// ---- the window while a slow sync command runs -------------------------------

/// The real dispatcher on its command lanes behind the real window, with the
/// real MCP commands and a server that never answers.
class SlowCommand : public ShellWindow {
 protected:
  static constexpr std::chrono::milliseconds kStall{8000};

  void SetUp() override {
    ShellWindow::SetUp();
    if (HasFatalFailure()) return;
    mcp::set_request_timeout_for_testing(kStall);
    std::filesystem::copy_file(support::template_database(), dir_.path() / "veltrin.db");
    auto opened = db::open_plain_connection(dir_.path() / "veltrin.db");
    ASSERT_TRUE(opened.ok()) << opened.error();
    state_ = std::make_shared<AppState>();
    *state_->db.lock().value() = std::move(opened).value();
    state_->db_file = dir_.path() / "veltrin.db";
    state_->db_path = paths::display(state_->db_file);
    state_->data_dir_path = dir_.path();
    state_->data_dir = paths::display(dir_.path());

    auto table = std::make_shared<app::CommandTable>();
    mcp::register_commands(*table);
    // Any async command will do: what is measured is its way back.
    table->set_handler("check_for_update", [](const app::Call&) -> Result<json> { return json("async"); });
    app::AppHandle app(window_);
    app.manage(state_);
    auto lanes = app::CommandLanes::start();
    ASSERT_TRUE(lanes.ok());
    dispatcher_ = std::make_shared<app::Dispatcher>(table, app, lanes.take_value());
    window_->set_invoke_handler([dispatcher = dispatcher_](std::string_view name, shell::ArgsSource args,
                                                          shell::Reply reply, shell::Wanted wanted) {
      return dispatcher->invoke(name, std::move(args), std::move(reply), std::move(wanted));
    });

    app::Dispatcher inline_commands(table, app);
    json input = {{"name", "stalled"},   {"enabled", true},   {"transport", "stdio"}, {"command", "node"},
                  {"argsJson", fakes::mcp_server_args({{"hang", {"initialize"}}})}, {"envJson", ""},
                  {"permissionLevel", "safe"}};
    inline_commands.invoke("create_mcp_server", {{"input", input}}, [this](Result<json> created) {
      ASSERT_TRUE(created.ok()) << created.error();
      server_id_ = created.value()["id"].get<std::string>();
    });
    ASSERT_FALSE(server_id_.empty());

    window_->show_window("main");
    ASSERT_TRUE(spin_until([this] { return window_->window_visible("main"); }));
  }

  void TearDown() override {
    mcp::set_request_timeout_for_testing(std::nullopt);
    window_->set_invoke_handler(nullptr);
  }

  /// Frames the page draws in one second (-1 when it never says).
  int frames_in_one_second() {
    std::erase_if(received_, [](const auto& item) { return item.first == "frames"; });
    window_->emit("count-frames", 1000);
    if (!spin_until([this] { return first("frames") != nullptr; }, kStall)) return -1;
    return first("frames")->get<int>();
  }

  const json* result_tagged(const std::string& tag) const {
    for (const auto& [name, payload] : received_) {
      if (name == "result" && payload.value("tag", "") == tag) return &payload;
    }
    return nullptr;
  }

  support::TempDir dir_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<app::Dispatcher> dispatcher_;
  std::string server_id_;
};

TEST_F(SlowCommand, NeitherEventsNorAsyncCommandsNorReadsNorDrawingWaitForIt) {
  using Clock = std::chrono::steady_clock;
  // What this machine draws right now, with nothing running: the frames
  // during the stall are judged against it, so a loaded machine lowers both.
  const int idle_frames = frames_in_one_second();
  ASSERT_GE(idle_frames, 0) << "the page did not count its frames";

  auto started = Clock::now();
  window_->emit("call", json{{"name", "test_mcp_server"}, {"args", {{"id", server_id_}}}, {"tag", "slow"}});
  window_->emit("call", json{{"name", "list_mcp_servers"}, {"args", json::object()}, {"tag", "after"}});
  // Once the test is under way, an event sent from another thread reaches
  // the page and comes back.
  std::atomic<Clock::rep> ping_sent{0};
  std::thread pinger([&] {
    std::this_thread::sleep_for(300ms);
    ping_sent = Clock::now().time_since_epoch().count();
    window_->emit("ping", 1);
  });
  bool ponged = spin_until([this] { return first("pong") != nullptr; }, kStall * 2);
  pinger.join();
  ASSERT_TRUE(ponged);
  auto event_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      Clock::now() - Clock::time_point(Clock::duration(ping_sent.load())))
                      .count();

  auto sent = Clock::now();
  window_->emit("call", json{{"name", "check_for_update"}, {"args", json::object()}, {"tag", "async"}});
  ASSERT_TRUE(spin_until([this] { return result_tagged("async") != nullptr; }, kStall));
  auto async_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
  EXPECT_EQ((*result_tagged("async"))["value"], "async");

  // A stalled main loop draws nothing at all; a machine that is merely busy
  // draws fewer frames now and then. Windows of one second are counted until
  // one reaches half the idle figure, for as long as the stall lasts.
  const int wanted = std::max(1, idle_frames / 2);
  int best = 0;
  while (best < wanted && result_tagged("slow") == nullptr) best = std::max(best, frames_in_one_second());

  // All of it happened while the slow command was still running, and the
  // read called after it did not wait for it.
  EXPECT_EQ(result_tagged("slow"), nullptr) << "the stall ended before the measurements did: "
                                           << (result_tagged("slow") ? result_tagged("slow")->dump() : "");
  EXPECT_LT(event_ms, 1000) << "an event waited for the slow command";
  EXPECT_LT(async_ms, 1000) << "an async command waited for the slow command";
  EXPECT_GE(best, wanted) << "the page drew at most " << best << " frames a second during the stall, "
                          << idle_frames << " when idle";
  std::printf("while a sync command stalls: event %lld ms, async command %lld ms, %d frames/s (idle %d)\n",
              static_cast<long long>(event_ms), static_cast<long long>(async_ms), best, idle_frames);
  EXPECT_NE(result_tagged("after"), nullptr) << "a read waited for the command that waits on its server";

  ASSERT_TRUE(spin_until([this] { return result_tagged("slow") != nullptr; }, kStall * 3));
  const json& slow = *result_tagged("slow");
  EXPECT_EQ(slow["value"]["ok"], false) << slow.dump();
  EXPECT_GE(Clock::now() - started, kStall) << slow.dump();
}

}  // namespace
