// Previews, the failed-status update with its event, and the worker output
// readers that copy a worker's lines into the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "channels/message_events.h"
#include "channels/worker_output.h"
#include "channels_fixture.h"
#include "logs/log.h"
#include "support/log_database.h"

namespace channels_test {
namespace {

using channels::runtime::preview_text;

// The limit is inclusive: 120 characters come back untouched, and the dots are added only when
// something was cut.
TEST(ChannelPreview, CutsAfterTheLimitCountingCharacters) {
  std::string exact(120, 'a');
  EXPECT_EQ(preview_text(exact, 120), exact);
  std::string longer;
  // Each "é" takes two bytes in UTF-8, so a limit counted in bytes would keep only 60 of them.
  // Counted in characters, 120 stay and three dots make 123.
  for (int i = 0; i < 121; ++i) longer += "é";
  auto cut = preview_text(longer, 120);
  EXPECT_EQ(text::char_count(cut), 123u);
  EXPECT_TRUE(text::ends_with(cut, "é..."));
  EXPECT_EQ(preview_text("", 120), "");
}

using MessageStatus = ChannelsDb;

TEST_F(MessageStatus, MarkingFailedUpdatesTheRowAndAnnouncesIt) {
  reply_with("reply");
  auto channel = open_channel();
  // A real turn is run first so that the outbound row has a session and a conversation for the
  // event to report.
  auto turn = process(message(channel, "hi"));
  ASSERT_TRUE(turn.ok()) << turn.error();

  ASSERT_TRUE(channels::runtime::update_message_status(app, *turn->outboundMessageId, "send refused").ok());

  // In SQL, joining with NULL gives NULL, so this also fails if no error was stored.
  EXPECT_EQ(db.text("SELECT status || '/' || error FROM channel_messages WHERE id = ?1", *turn->outboundMessageId),
            "error/send refused");
  // The newest event is taken, so events sent while the turn was processed do not matter.
  auto e = shell->events_named("channel_message_event").back().payload;
  EXPECT_EQ(e["outboundMessageId"], *turn->outboundMessageId);
  // The message id goes into the field matching the row's direction, and the other stays null.
  EXPECT_TRUE(e["inboundMessageId"].is_null());
  EXPECT_EQ(e["status"], "error");
  EXPECT_EQ(e["error"], "send refused");
  EXPECT_EQ(e["externalConversationId"], "conv-1");
  EXPECT_EQ(e["sessionId"], *turn->sessionId);
}

TEST_F(MessageStatus, RowWithoutSessionAndEmptyErrorAnnounceNulls) {
  auto channel = open_channel();
  // Inserted by hand to get a row with neither session nor external conversation.
  db.exec("INSERT INTO channel_messages (id, channel_id, direction, content, status, created_at) "
          "VALUES ('m1', ?1, 'inbound', 'x', 'received', 1)",
          channel);
  ASSERT_TRUE(channels::runtime::update_message_status(app, "m1", "").ok());
  auto e = shell->events_named("channel_message_event").back().payload;
  EXPECT_TRUE(e["sessionId"].is_null());
  // A missing conversation is announced as an empty string, whereas a missing session is null.
  EXPECT_EQ(e["externalConversationId"], "");
  EXPECT_EQ(e["inboundMessageId"], "m1");
  EXPECT_TRUE(e["error"].is_null());

  // Counted beforehand to show that an unknown id fails without announcing anything.
  auto events = shell->events_named("channel_message_event").size();
  auto missing = channels::runtime::update_message_status(app, "nope", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Could not find the channel message to update.");
  EXPECT_EQ(shell->events_named("channel_message_event").size(), events);
}

TEST(WorkerOutput, LinesReachTheLogTrimmedUntilInvalidUtf8) {
  auto db = sqlite::Connection::open(support::process_log_database().string()).take_value();
  // Put into each line that is checked, so the query can tell this run's rows from others in the
  // process-wide log.
  const std::string id = ids::new_uuid();
  int out[2];
  int err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  // The readers start before anything is written, so they drain the pipes while the long line goes
  // in.
  std::thread stdout_reader(channels::worker_stdout_pump, "INFO", out[0]);
  std::thread stderr_reader(channels::worker_stderr_pump, "WARN", err[0]);
  std::string long_line = id + std::string(20000, 'x');
  // The first line loses its outer spaces and the carriage return, and the 20000-character line
  // stays one row. Reading ends at the invalid bytes, so "after" is never logged although it is
  // valid itself.
  std::string written = "  spaced " + id + "  \r\n\n   \n" + long_line + "\n\xff\xfe " + id + "\nafter " + id + "\n";
  ASSERT_EQ(::write(out[1], written.data(), written.size()), static_cast<ssize_t>(written.size()));
  // The last line has no newline and must still be logged when the pipe ends.
  std::string warned = "problem " + id + "\nlast " + id;
  ASSERT_EQ(::write(err[1], warned.data(), warned.size()), static_cast<ssize_t>(warned.size()));
  ::close(out[1]);
  ::close(err[1]);
  // Joining relies on the write ends being closed above: that gives a reader its end of file.
  stdout_reader.join();
  stderr_reader.join();
  ASSERT_TRUE(logs::flush());

  // Sorting by level first makes the result independent of how the two threads interleave; rowid
  // settles equal timestamps.
  auto rows = db.query_all(
      "SELECT level || ':' || message FROM app_logs WHERE area = 'wechat_personal' AND instr(message, ?1) > 0 "
      "ORDER BY level, created_at, rowid",
      [](const sqlite::Statement& s) { return s.column_text(0); }, id);
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(rows.value(), (std::vector<std::string>{"INFO:spaced " + id, "INFO:" + long_line, "WARN:problem " + id,
                                                   "WARN:last " + id}));
}

}  // namespace
}  // namespace channels_test
