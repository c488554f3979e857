// A draft from pick to removal or to a sent message: removing drafts, the
// lookup and linking the send command relies on, and what the history shows.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attachments/attachment_fixture.h"
#include "platform/sqlite.h"
#include "sessions/attachment_sweep.h"
#include "sessions/attachments.h"

namespace {

using attachtest::AttachmentTest;
namespace fs = std::filesystem;

// Drafts are made and removed through the commands, while load and send call the attachment
// functions directly on the database connection, so a test can give them id lists that the
// commands would not produce.
class DraftLifecycle : public AttachmentTest {
 protected:
  /// Picks the named files (made with their own name as content) and answers the draft ids.
  std::vector<std::string> pick_drafts(const std::vector<std::string>& names, const std::string& session_id) {
    std::vector<std::string> paths;
    for (const auto& name : names) paths.push_back(outside_file(name, name).string());
    // The dialog's answer has to be scripted before the command runs, because the command opens
    // the dialog during the call.
    shell.script_files(paths);
    auto answer = call("select_message_attachments", {{"sessionId", session_id}});
    // ASSERT macros need a void function, so a failure is recorded here and an empty list is
    // returned. Callers therefore check the number of ids before they index into them.
    EXPECT_TRUE(answer.ok()) << answer.error();
    std::vector<std::string> ids;
    if (answer.ok()) {
      for (const auto& draft : *answer) ids.push_back(draft["id"]);
    }
    return ids;
  }

  // The path comes from the row, so it has to be read before the row is deleted. Afterwards the
  // query finds nothing and the result is an empty path, which no file check accepts.
  fs::path stored_path(const std::string& id) {
    return fs::path(db.text("SELECT local_path FROM message_attachments WHERE id = ?1", id).value_or(""));
  }

  // Two kinds of failure stay apart: the Result reports an error while looking up, and an empty
  // optional says that at least one id is not a draft of the session.
  Result<std::optional<std::vector<history::MessageAttachment>>> load(const std::vector<std::string>& ids,
                                                                      const std::string& session_id) {
    auto connection = db.state().db.lock();
    return attachments::load_session_drafts(**connection, session_id, ids);
  }

  /// Stores a user message and links the drafts in one transaction, as the
  /// send command does; rolls back when linking refuses.
  Result<bool> send(const std::string& message_id, const std::vector<std::string>& ids) {
    // Declared before the transaction, so it is destroyed after it: a rollback on an early return
    // still has its connection.
    auto connection = db.state().db.lock();
    sqlite::Connection& c = **connection;
    auto transaction = TRY(sqlite::Transaction::begin(c));
    // The message goes in before the links, so a refused link leaves something to undo. It belongs
    // to the fixture's own session, and a draft of another session does not fit here.
    TRY(c.execute("INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?1, ?2, 'user', 'x', 5)",
                  message_id, session));
    bool linked = TRY(attachments::link_drafts_to_message(c, session, ids, message_id));
    // Leaving without a commit drops the transaction, which takes back the message and any link
    // already made.
    if (!linked) return false;
    TRY(transaction.commit());
    return true;
  }
};

TEST_F(DraftLifecycle, RemovingADraftTakesItsRowAndFileButNotItsFolder) {
  auto ids = pick_drafts({"keep.txt", "drop.txt"}, session);
  ASSERT_EQ(ids.size(), 2u);
  // Kept now, since the row that holds this path is about to go.
  fs::path dropped = stored_path(ids[1]);
  ASSERT_TRUE(fs::is_regular_file(dropped));

  // The blanks around the id check that the command trims it.
  auto removed = call("delete_message_attachment", {{"attachmentId", " " + ids[1] + " "}});
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_TRUE(removed->is_null());
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_attachments WHERE id = ?1", ids[1]), 0);
  EXPECT_FALSE(fs::exists(dropped));
  // The file goes but the folder that held it stays.
  EXPECT_TRUE(fs::is_directory(dropped.parent_path()));
  EXPECT_TRUE(fs::is_regular_file(stored_path(ids[0])));

  // Removing an id that is already gone succeeds with null, so a repeated request does no harm.
  auto unknown = call("delete_message_attachment", {{"attachmentId", ids[1]}});
  ASSERT_TRUE(unknown.ok()) << unknown.error();
  EXPECT_TRUE(unknown->is_null());
}

TEST_F(DraftLifecycle, ASentAttachmentIsLockedAndShownUnderItsMessage) {
  auto ids = pick_drafts({"sent.txt"}, session);
  ASSERT_EQ(ids.size(), 1u);
  auto sent = send("message_sent", ids);
  ASSERT_TRUE(sent.ok()) << sent.error();
  ASSERT_TRUE(*sent);

  // A row with a message_id is no longer a draft. The refusal must leave both the link and the
  // stored file as they were, which the checks below confirm.
  auto refused = call("delete_message_attachment", {{"attachmentId", ids[0]}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Sent attachments cannot be removed from drafts.");
  EXPECT_EQ(db.text("SELECT message_id FROM message_attachments WHERE id = ?1", ids[0]), "message_sent");
  EXPECT_TRUE(fs::is_regular_file(stored_path(ids[0])));

  auto history = call("list_messages", {{"sessionId", session}});
  ASSERT_TRUE(history.ok()) << history.error();
  ASSERT_EQ(history->size(), 1u);
  const json& attached = (*history)[0]["attachments"];
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0]["id"], ids[0]);
  EXPECT_EQ(attached[0]["messageId"], "message_sent");
  // pick_drafts writes each file's name as its content, so the text equals the name.
  EXPECT_EQ(attached[0]["textContent"], "sent.txt");
}

TEST_F(DraftLifecycle, LookupAnswersDraftsOfTheSessionInTheGivenOrder) {
  auto ids = pick_drafts({"one.txt", "two.txt"}, session);
  ASSERT_EQ(ids.size(), 2u);
  // The second id comes first and is then repeated. The answer follows this list, not the order of
  // picking, and keeps the repeat, so three ids give three entries.
  auto found = load({ids[1], ids[0], ids[1]}, session);
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found->has_value());
  const auto& drafts = **found;
  ASSERT_EQ(drafts.size(), 3u);
  EXPECT_EQ(drafts[0].file_name, "two.txt");
  EXPECT_EQ(drafts[1].file_name, "one.txt");
  EXPECT_EQ(drafts[2].id, ids[1]);
  EXPECT_EQ(drafts[0].text_content, "two.txt");
  // The content is the name "two.txt", which is 7 bytes long.
  EXPECT_EQ(drafts[0].size_bytes, 7);
  EXPECT_EQ(drafts[0].error, "");
}

TEST_F(DraftLifecycle, LookupRefusesAnythingButADraftOfTheSession) {
  std::string other_session = db.add_session(agent, "Other");
  auto mine = pick_drafts({"mine.txt", "soon-sent.txt"}, session);
  auto theirs = pick_drafts({"theirs.txt"}, other_session);
  ASSERT_EQ(mine.size(), 2u);
  ASSERT_EQ(theirs.size(), 1u);
  // Linking the second file turns it from a draft into a sent attachment, which the lookup has to
  // refuse.
  auto sent = send("message_one", {mine[1]});
  ASSERT_TRUE(sent.ok() && *sent);

  // One unfit id refuses the whole list: mine[0] alone would be found, but not next to a draft of
  // another session. The other two lists hold a sent attachment and an id without a row.
  const std::vector<std::vector<std::string>> refused = {
      {mine[0], theirs[0]},
      {mine[1]},
      {"attachment_missing"},
  };
  for (const auto& ids : refused) {
    auto found = load(ids, session);
    // A refusal is not an error, so the result is ok and its optional is empty.
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_FALSE(found->has_value()) << ids.back();
  }
}

TEST_F(DraftLifecycle, LinkingTwiceOrAfterARemovalRollsTheSendBack) {
  auto ids = pick_drafts({"a.txt", "b.txt"}, session);
  ASSERT_EQ(ids.size(), 2u);

  // Lookup accepts a repeated id, but linking does not: one draft cannot be linked twice, so the
  // send answers false.
  auto twice = send("message_twice", {ids[0], ids[0]});
  ASSERT_TRUE(twice.ok()) << twice.error();
  EXPECT_FALSE(*twice);

  ASSERT_TRUE(call("delete_message_attachment", {{"attachmentId", ids[1]}}).ok());
  // The first id is still a free draft, because the send above was rolled back. The second has no
  // row any more, so the whole send has to fail, and the first must not stay linked to a message
  // that was never stored.
  auto removed = send("message_removed", {ids[0], ids[1]});
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_FALSE(*removed);

  // Neither send left its message or a link behind.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM messages WHERE session_id = ?1", session), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_attachments WHERE message_id IS NOT NULL"), 0);
}

}  // namespace

// Rows go with their session through the schema's cascades; the copies must
// go with them, and only that session's.
TEST_F(DraftLifecycle, DeletingASessionRemovesItsStoredCopies) {
  const std::string other = db.add_session(agent);
  // One file is sent and one stays a draft, so that both states are covered when the session goes.
  auto ids = pick_drafts({"sent.txt", "draft.txt"}, session);
  ASSERT_EQ(ids.size(), 2u);
  auto sent = send("message_1", {ids[0]});
  ASSERT_TRUE(sent.ok() && *sent);
  auto kept = pick_drafts({"other.txt"}, other);
  ASSERT_EQ(kept.size(), 1u);

  auto deleted = call("delete_session", {{"sessionId", session}});
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_attachments WHERE session_id = ?1", session), 0);
  // Copies are stored in a folder named after the session, and that folder has to go too, not just
  // the files in it.
  EXPECT_FALSE(fs::exists(store_root() / session));
  EXPECT_TRUE(fs::is_regular_file(stored_path(kept[0])));
}

// Copies whose rows are gone (a crash, an older version, an agent deleted
// with its sessions) are swept at start; a copy that still has its row, one
// made after the sweep began, and anything a link points at stay.
TEST_F(DraftLifecycle, TheSweepRemovesOnlySettledCopiesWithoutRows) {
  auto ids = pick_drafts({"live.txt"}, session);
  ASSERT_EQ(ids.size(), 1u);
  const fs::path live = stored_path(ids[0]);
  // This copy has no row but shares its session folder with the live one, so the sweep has to
  // decide for each copy. The next one lies under a session that has no rows.
  const fs::path orphan = store_root() / session / "attachment_gone";
  const fs::path gone_session = store_root() / "session_gone" / "attachment_x";
  for (const auto& folder : {orphan, gone_session}) {
    fs::create_directories(folder);
    std::ofstream(folder / "f.txt") << "left behind";
  }
  const fs::path outside = db.dir() / "outside";
  // The name looks like a stored copy and has no row, so a sweep that followed the link below
  // would delete a folder outside the store.
  fs::create_directories(outside / "attachment_linked");
  fs::create_directory_symlink(outside, store_root() / "session_link");

  // Made "after" the sweep began: nothing is settled yet.
  auto early = attachments::sweep_orphan_files(db.state(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(early.ok()) << early.error();
  // The cutoff lies an hour in the past, so the copies made just now are newer than it and stay,
  // with or without a row.
  EXPECT_EQ(*early, 0u);
  EXPECT_TRUE(fs::exists(orphan));

  // A cutoff an hour ahead makes the same copies old enough, which saves the test from waiting or
  // changing file times.
  auto swept = attachments::sweep_orphan_files(db.state(), fs::file_time_type::clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(swept.ok()) << swept.error();
  // The two are the orphan and the copy of the gone session. The live copy has its row, and the
  // linked folder is not counted.
  EXPECT_EQ(*swept, 2u);
  EXPECT_FALSE(fs::exists(orphan));
  // The session folder goes as well once its last copy is removed.
  EXPECT_FALSE(fs::exists(store_root() / "session_gone"));
  EXPECT_TRUE(fs::is_regular_file(live));
  EXPECT_TRUE(fs::is_directory(outside / "attachment_linked"));
}
