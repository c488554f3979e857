// The message history: run steps (stored and rebuilt), channel details,
// attachments, ordering and paging, on a real database.
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "sessions/history.h"
#include "sessions/session_db.h"

namespace {

using testdb::Commands;
using testdb::SessionDb;

// Seeds agents, messages, tool calls, run steps and channel rows into a database, then checks what
// the history functions and the list_messages command make of them. The tests with a fixture share
// its one session: rows go in first, a load turns them into messages, and the checks pick messages
// out by the id that the insert returned. A loaded list is a snapshot, so a test that changes
// rows, files or language afterwards has to load again. The last test needs no database; it builds
// messages by hand and compares the ways of turning them into JSON.
class History : public ::testing::Test {
 protected:
  // Holds the connection lock only until it returns, so a test can go on using the database
  // between loads. A failed read is recorded as a test failure and answered with an empty list,
  // which lets the test carry on to its other checks.
  std::vector<history::ChatMessage> load() {
    auto conn = db.state().db.lock();
    auto loaded = history::load_session_messages(*conn.value(), session);
    EXPECT_TRUE(loaded.ok()) << loaded.error();
    return loaded.ok() ? loaded.take_value() : std::vector<history::ChatMessage>{};
  }

  // The result refers into the list passed in, so that list must outlive it. Passing a temporary,
  // as in find(load(), id), works only when the value is copied or used up within the same
  // statement.
  const history::ChatMessage& find(const std::vector<history::ChatMessage>& list, const std::string& id) {
    for (const auto& m : list) {
      if (m.id == id) return m;
    }
    ADD_FAILURE() << "no message " << id;
    // Static, because the function returns a reference and a local would be gone by then; the
    // failure is already recorded above.
    static history::ChatMessage none;
    return none;
  }

  // Status and times are the same for each row, so tests can tell steps apart only by phase,
  // label, detail and sequence. The order of the calls need not match the sequence, which lets a
  // test show that reading sorts.
  void add_step(const std::string& message_id, const std::string& phase, const std::string& label,
                std::optional<std::string> detail, int64_t sequence, const std::string& request = "r1") {
    db.exec("INSERT INTO message_run_steps (id, session_id, request_id, message_id, phase, label, detail, status, "
            "started_at, finished_at, latency_ms, sequence, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'done', 100, 110, 10, ?8, 100, 100)",
            ids::new_prefixed_id("run_step"), session, request, message_id, phase, label, detail, sequence);
  }

  // The order of these members matters: they are initialised as declared, and the agent is created
  // through db, the session through db and agent.
  SessionDb db;
  std::string agent = db.add_agent("Helper");
  std::string session = db.add_session(agent);
};

std::vector<std::string> step_ids(const history::ChatMessage& message) {
  std::vector<std::string> out;
  for (const auto& s : message.run_steps) out.push_back(s.id);
  return out;
}

TEST_F(History, ToolCallsRebuildTheStepsOfARunThatStoredNone) {
  db.add_message(session, "user", "compute", 1000);
  std::string reply = db.add_message(session, "assistant", "done", 5000);
  // The last two arguments are the latency and the start time: 1500 and 2000 give a step from 2000
  // to 3500. The untidy result text checks that runs of whitespace shrink to one space and the
  // ends are trimmed, giving "4 four".
  db.add_invocation(session, std::nullopt, "calculator", "  4\n\tfour  ", "success", 1500, 2000);
  // A negative latency must not put the end before the start: the step finishes at 2100, where it
  // began, while latencyMs still reports -5. This failed call is also why the rebuilt run gets no
  // closing "responding" step.
  db.add_invocation(session, std::nullopt, "web_fetch", "timed out", "error", -5, 2100);
  // Linked to the reply outright, unlike the two calls before it; both kinds end up in one run,
  // ordered by start time.
  db.add_invocation(session, reply, "calculator", "ok", "success", 0, 2200);

  Commands commands(db);
  auto listed = commands.call("list_messages", {{"sessionId", session}});
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed.value().size(), 2u);
  EXPECT_EQ(listed.value()[0]["runSteps"], json::array());  // the user message
  const json& steps = listed.value()[1]["runSteps"];
  // The "tool_decision" step has no row behind it. It takes the start of the earliest call, 2000,
  // as both its start and its finish.
  const json expected = json::parse(R"([
    {"id":"tool_decision","label":"Checking whether tools are needed","detail":null,"status":"done",
     "skillName":null,"startedAt":2000,"finishedAt":2000,"latencyMs":0},
    {"id":"tool_done:calculator","label":"calculator completed","detail":"4 four","status":"done",
     "skillName":"calculator","startedAt":2000,"finishedAt":3500,"latencyMs":1500},
    {"id":"tool_done:web_fetch","label":"web_fetch failed","detail":"timed out","status":"error",
     "skillName":"web_fetch","startedAt":2100,"finishedAt":2100,"latencyMs":-5},
    {"id":"tool_done:calculator","label":"calculator completed","detail":"ok","status":"done",
     "skillName":"calculator","startedAt":2200,"finishedAt":2200,"latencyMs":0}
  ])");
  EXPECT_EQ(jsonx::dump(steps), jsonx::dump(expected));  // same keys, same order, no "responding" step
}

TEST_F(History, ARunWhoseToolsAllSucceededEndsWithResponding) {
  std::string reply = db.add_message(session, "assistant", "done", 9000);
  db.add_invocation(session, std::nullopt, "a", "", "success", 10, 100);
  // Longer than a step's detail may be: of these 300 characters, 120 are kept.
  db.add_invocation(session, std::nullopt, "b", std::string(300, 'x'), "success", 0, 200);
  // Start 300 plus this latency would overflow int64_t, so the finish has to stop at the largest
  // value. The "responding" step starts at the latest finish and so gets that same value for both
  // its times.
  db.add_invocation(session, std::nullopt, "c", "多字节文本", "success", std::numeric_limits<int64_t>::max(), 300);
  // Set after the calls were stored, so the Chinese labels checked below can only come from the
  // language in force at loading.
  db.set_language("zh-CN");

  auto steps = find(load(), reply).run_steps;
  ASSERT_EQ(step_ids(find(load(), reply)),
            (std::vector<std::string>{"tool_decision", "tool_done:a", "tool_done:b", "tool_done:c", "responding"}));
  EXPECT_EQ(steps[1].detail, "");  // an empty result is an empty text, not null
  EXPECT_EQ(steps[2].detail, std::string(120, 'x'));
  EXPECT_EQ(steps[3].label, "c 已完成");
  EXPECT_EQ(steps[3].finished_at, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(steps[4].label, "正在生成回复");
  EXPECT_EQ(steps[4].started_at, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(steps[4].finished_at, std::numeric_limits<int64_t>::max());
}

TEST_F(History, UnlinkedToolCallsGoToTheFirstAssistantReplyNotOlderThanThem) {
  std::string first = db.add_message(session, "assistant", "one", 1000);
  std::string second = db.add_message(session, "assistant", "two", 2000);
  std::string third = db.add_message(session, "assistant", "three", 3000);
  // The stored label "x" is deliberately meaningless: the loaded step reads "Generating reply",
  // which shows that the label comes from the phase.
  add_step(second, "responding", "x", std::nullopt, 1);
  db.add_invocation(session, std::nullopt, "early", "", "success", 0, 500);    // -> first
  db.add_invocation(session, std::nullopt, "middle", "", "success", 0, 1500);  // -> second, which has steps
  db.add_invocation(session, std::nullopt, "edge", "", "success", 0, 3000);    // -> third (at, not after)
  db.add_invocation(session, std::nullopt, "late", "", "success", 0, 3001);    // no reply: dropped

  auto list = load();
  EXPECT_EQ(step_ids(find(list, first)), (std::vector<std::string>{"tool_decision", "tool_done:early", "responding"}));
  ASSERT_EQ(find(list, second).run_steps.size(), 1u);  // its stored step wins over the tool call
  EXPECT_EQ(find(list, second).run_steps[0].label, "Generating reply");
  EXPECT_EQ(step_ids(find(list, third)), (std::vector<std::string>{"tool_decision", "tool_done:edge", "responding"}));
}

TEST_F(History, StoredStepsDropDoneRowsAndFollowTheCurrentLanguage) {
  db.set_language("zh-CN");
  std::string user = db.add_message(session, "user", "q", 1000);
  std::string reply = db.add_message(session, "assistant", "a", 2000);
  std::string only_done = db.add_message(session, "assistant", "b", 3000);
  const std::string no_skills = "未启用可调用技能，本轮将直接生成回复";
  // Inserted as 3, 1, 2 to show that steps come back by sequence. Rows 4 to 6 must all vanish: 4
  // and 5 carry a finished label, one in each language, and 6 has the phase "done".
  add_step(reply, "model_request", "正在请求模型", no_skills, 3);
  add_step(reply, "preparing", "正在准备上下文", std::nullopt, 1);
  add_step(reply, "prepare_context", "整理上下文", no_skills, 2);
  add_step(reply, "tool_done", "已完成", std::nullopt, 4);
  add_step(reply, "x", "Done", std::nullopt, 5);
  add_step(reply, "done", "finished", std::nullopt, 6);
  // Run steps belong to assistant messages, so neither this row nor the tool call linked to the
  // user message below may show up on it.
  add_step(user, "preparing", "p", std::nullopt, 1);
  add_step(only_done, "done", "d", std::nullopt, 1);
  db.add_invocation(session, user, "calculator", "", "success", 0, 900);

  // The rows were written under Chinese and are read under English. The "preparing" and
  // "model_request" steps are translated, while "prepare_context" keeps its stored label, and even
  // the detail that is translated under "model_request".
  db.set_language("en");
  auto list = load();
  const auto& steps = find(list, reply).run_steps;
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].label, "Preparing context");
  EXPECT_EQ(steps[1].label, "整理上下文");
  EXPECT_EQ(steps[1].detail, no_skills);
  EXPECT_EQ(steps[2].label, "Requesting model");
  EXPECT_EQ(steps[2].detail, "No callable skills are enabled, so this turn will generate a reply directly.");
  EXPECT_TRUE(find(list, user).run_steps.empty());
  EXPECT_TRUE(find(list, only_done).run_steps.empty());
}

TEST_F(History, ChannelRecordsAttachToTheirMessages) {
  std::string channel = db.add_channel("wechat_work", "Corp chat");
  std::string user = db.add_message(session, "user", "from outside", 1000);
  std::string reply = db.add_message(session, "assistant", "answer", 2000);
  std::string system = db.add_message(session, "system", "note", 2500);
  // Two inbound records for one message: the later one, 950 against 900, supplies the sender. The
  // outbound pair works the same way for the delivery, where 2200 wins over 2100.
  db.add_channel_message(channel, session, user, "inbound", 900, "u1", "Older");
  std::string newest_in = db.add_channel_message(channel, session, user, "inbound", 950, "u2", "Newer");
  db.add_channel_message(channel, session, reply, "outbound", 2100);
  std::string newest_out = db.add_channel_message(channel, session, reply, "outbound", 2200);
  // An inbound record on a system message, which must not give it a sender.
  db.add_channel_message(channel, session, system, "inbound", 2600, "u3", "Sys");

  auto kept = db.make_file("att/kept.pdf");
  // Both files hang on the newest inbound record, the one whose sender is shown. The second path
  // is only spaces and must count as no file, so it is listed but cannot be saved.
  db.exec("INSERT INTO channel_message_attachments (id, channel_message_id, file_name, local_path, text_content, "
          "created_at) VALUES ('cma1', ?1, 'kept.pdf', ?2, 'text', 1), ('cma2', ?1, 'blank.pdf', '   ', '', 2)",
          newest_in, kept.string());
  // The draft has no message id yet, so only "ma1" may appear on the user message.
  db.exec("INSERT INTO message_attachments (id, message_id, session_id, file_name, local_path, status, created_at) "
          "VALUES ('ma1', ?1, ?2, 'a.txt', ?3, 'sent', 1), ('ma_draft', NULL, ?2, 'd.txt', ?3, 'draft', 2)",
          user, session, kept.string());

  auto list = load();
  const auto& u = find(list, user);
  ASSERT_TRUE(u.channel_sender.has_value());
  EXPECT_EQ(u.channel_sender->sender_name, "Newer");
  // The name shown follows the channel's kind, "wechat_work", and not the "Corp chat" it was
  // stored under.
  EXPECT_EQ(u.channel_sender->channel_name, "WeCom");
  ASSERT_EQ(u.channel_attachments.size(), 2u);
  EXPECT_TRUE(u.channel_attachments[0].can_save);
  EXPECT_FALSE(u.channel_attachments[1].can_save);
  ASSERT_EQ(u.attachments.size(), 1u);
  EXPECT_EQ(u.attachments[0].id, "ma1");
  EXPECT_TRUE(u.attachments[0].can_open);

  const auto& r = find(list, reply);
  ASSERT_TRUE(r.channel_delivery.has_value());
  EXPECT_EQ(r.channel_delivery->channel_message_id, newest_out);
  EXPECT_FALSE(r.channel_sender.has_value());
  EXPECT_FALSE(find(list, system).channel_sender.has_value());

  // No row changes here, only the file goes; both flags turning false shows that each load looks
  // at the disk again.
  std::filesystem::remove(kept);
  auto after = load();
  EXPECT_FALSE(find(after, user).channel_attachments[0].can_save);
  EXPECT_FALSE(find(after, user).attachments[0].can_open);
}

TEST_F(History, MessagesOfOneMillisecondKeepTheirStoredOrder) {
  // Ids sort against insertion order, so only a stable tie-break keeps it.
  db.add_message(session, "user", "first", 500, "message_z");
  db.add_message(session, "assistant", "second", 500, "message_a");
  db.add_message(session, "user", "third", 500, "message_m");
  // Sorted by id the contents would read second, third, first.
  std::vector<std::string> contents;
  for (const auto& m : load()) contents.push_back(m.content);
  EXPECT_EQ(contents, (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(History, PagesNeverSplitMessagesThatShareATime) {
  // times: 100, 200, 200, 200, 300 — a page of 2 before 1000 ends inside the 200 group
  std::vector<std::string> ids{db.add_message(session, "user", "a", 100), db.add_message(session, "user", "b", 200),
                               db.add_message(session, "user", "c", 200), db.add_message(session, "user", "d", 200),
                               db.add_message(session, "user", "e", 300)};
  auto conn = db.state().db.lock();
  std::vector<std::string> seen;
  std::optional<int64_t> before;
  // The cursor is only a time. If the first page held just "d" and "e", the next one, strictly
  // before 200, would miss "b" and "c"; so the page has to exceed its limit of 2 or stop short of
  // the group. The bound of ten rounds makes a cursor that fails to move end in a failed check,
  // not an endless loop.
  for (int guard = 0; guard < 10; ++guard) {
    auto page = history::load_message_page(*conn.value(), session, before, 2);
    ASSERT_TRUE(page.ok()) << page.error();
    if (page.value().empty()) break;
    // A page runs from oldest to newest, so it is walked backwards while each id is put at the
    // front; that keeps its order and sets it ahead of the newer pages already seen.
    for (auto it = page.value().rbegin(); it != page.value().rend(); ++it) seen.insert(seen.begin(), it->id);
    before = page.value().front().created_at;
    auto more = history::has_messages_before(*conn.value(), session, *before);
    ASSERT_TRUE(more.ok());
    if (!more.value()) break;
  }
  EXPECT_EQ(seen, ids);

  // With no cursor and a limit above the count, the whole session comes back.
  auto newest = history::load_message_page(*conn.value(), session, std::nullopt, 10);
  ASSERT_TRUE(newest.ok());
  EXPECT_EQ(newest.value().size(), 5u);
}

TEST_F(History, ListMessagesAnswersEveryKeyInOrder) {
  Commands commands(db);
  // An unknown session is answered with an empty list, not an error.
  auto empty = commands.call("list_messages", {{"sessionId", "session_none"}});
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(jsonx::dump(empty.value()), "[]");

  db.add_message(session, "user", "hi", 1);
  db.add_message(session, "assistant", "yo", 2);
  auto listed = commands.call("list_messages", {{"sessionId", session}});
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed.value().size(), 2u);
  std::vector<std::string> keys;
  for (auto it = listed.value()[1].begin(); it != listed.value()[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "sessionId", "role", "content", "createdAt", "runSteps",
                                            "channelDelivery", "channelSender", "channelAttachments", "attachments"}));
  // A reply with no tool calls gets no steps at all, not a lone "tool_decision". Missing parts
  // keep their key, as an empty array or as null.
  EXPECT_EQ(listed.value()[1]["runSteps"], json::array());
  EXPECT_TRUE(listed.value()[1]["channelDelivery"].is_null());
}

TEST(MessageText, TheWrittenAnswerIsTheTreeKeyForKey) {
  // The send commands write the list straight into its text; the page must
  // not be able to tell it from the tree "list_messages" answers.
  history::ChatMessage user;
  user.id = "message_u";
  user.session_id = "session_s";
  user.role = "user";
  // Covers what a JSON writer has to escape, quotes, line breaks, tabs and a bare control
  // character, next to multibyte text that is not ASCII.
  user.content = "line one\nline \"two\" \t中文 \x01";
  user.created_at = 1;
  user.channel_sender = history::ChannelSender{"channel_c", "feishu", "Feishu", "cm_1", std::nullopt, "Ann", 2};
  user.channel_attachments.push_back({"cma_1", "cm_1", "file", "a.txt", "text/plain", std::nullopt, "", "saved", "",
                                      3, true});
  history::MessageAttachment attachment;
  attachment.id = "attachment_1";
  attachment.message_id = "message_u";
  attachment.session_id = "session_s";
  attachment.source = "upload";
  attachment.kind = "file";
  attachment.file_name = "b.pdf";
  attachment.size_bytes = 1234;
  attachment.created_at = 4;
  user.attachments.push_back(attachment);
  history::ChatMessage assistant;
  assistant.id = "message_a";
  assistant.session_id = "session_s";
  assistant.role = "assistant";
  // The byte 0xFF never occurs in valid UTF-8, so both ways of writing must treat broken text
  // alike.
  assistant.content = "\xff broken bytes";
  assistant.created_at = std::numeric_limits<int64_t>::max();
  // Between them the two steps have each optional field, detail, skill, finish and latency, once
  // set and once empty.
  assistant.run_steps.push_back({"step_1", "Requesting model", std::nullopt, "done", std::nullopt, 5, 6, 1});
  assistant.run_steps.push_back({"tool_done:calc", "calc completed", "4", "error", "calc", 7, std::nullopt,
                                 std::nullopt});
  assistant.channel_delivery = history::ChannelDelivery{"channel_c", "feishu", "Feishu", "cm_2", "sent", "", 8};
  // No message, one, and three, so that the brackets alone and the commas between items are both
  // covered; the default-made message adds one with nothing filled in.
  const std::vector<history::ChatMessage> cases[] = {{}, {user}, {user, assistant, history::ChatMessage{}}};

  for (const auto& messages : cases) {
    std::string written;
    history::serialize_messages(messages, written);
    // The directly written text is the yardstick for both tree builders, the plain array here and
    // the one returning a Result below. Comparing text rather than trees makes key order and
    // number format count too.
    EXPECT_EQ(written, jsonx::dump(history::messages_to_json_array(messages)));
    auto answer = history::messages_to_json(messages);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(jsonx::dump(answer.value()), written);
  }
}

}  // namespace
