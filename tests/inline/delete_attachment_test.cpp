/*
 * Exercises the delete_message_attachment command against a real database and real files on disk.
 * Each test writes an attachment row through the fixture, sends its id through the dispatcher,
 * then checks the row and, where one exists, the file. A row without a message id is a draft and
 * may be deleted; a row that has one counts as sent and is refused.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "inline/inline_fixture.h"

namespace inline_test {
namespace {

namespace fs = std::filesystem;

class DeleteAttachment : public InlineCommands {
 protected:
  // The override has to call the base SetUp itself, or the clock would not be fixed at kNow. The
  // session comes next because the attachment rows written here belong to it.
  void SetUp() override {
    InlineCommands::SetUp();
    session_ = db_.add_session(db_.add_agent("A"));
  }

  int64_t rows(const std::string& id) {
    return db_.count("SELECT COUNT(*) FROM message_attachments WHERE id = ?1", id);
  }

  Result<json> remove(const std::string& id) { return call("delete_message_attachment", {{"attachmentId", id}}); }

  std::string session_;
};

TEST_F(DeleteAttachment, ADraftLosesItsRowAndFileButKeepsItsFolder) {
  // The file sits in a folder made for it, so the last check shows that a folder emptied by the
  // delete stays.
  fs::path file = db_.make_file("message-attachments/s/a1/notes.txt");
  std::string id = add_attachment(session_, file.string());
  auto answer = remove(" \t" + id + "\n");  // the id is trimmed
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(rows(id), 0);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_directory(file.parent_path()));
}

TEST_F(DeleteAttachment, ASentAttachmentIsRefusedInTheUiLanguageAndKept) {
  std::string message = db_.add_message(session_, "user", "hi", 1);
  fs::path file = db_.make_file("sent.txt");
  // The message id is what turns this row from a draft into a sent attachment.
  std::string id = add_attachment(session_, file.string(), message);

  auto english = remove(id);
  ASSERT_FALSE(english.ok());
  EXPECT_EQ(english.error(), "Sent attachments cannot be removed from drafts.");
  db_.set_language("zh-CN");
  // The same id is sent again on purpose: had the first refusal dropped the row, this call would
  // answer null as for an unknown id.
  auto chinese = remove(id);
  ASSERT_FALSE(chinese.ok());
  EXPECT_EQ(chinese.error(), "已发送的附件不能从草稿中移除");
  EXPECT_EQ(rows(id), 1);
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(DeleteAttachment, OddStoredPathsNeverFailTheDelete) {
  struct Case {
    const char* label;
    std::string local_path;
    bool keeps_path;  // something at the path must survive
  };
  fs::path folder = db_.dir() / "a-folder";
  fs::create_directories(folder);
  // In each case the row must go and the answer must be null, whatever the stored path holds. Only
  // the folder leaves something on disk to check afterwards.
  const Case cases[] = {
      {"empty path", "", false},
      {"blank path", "  ", false},
      {"file already gone", (db_.dir() / "missing.txt").string(), false},
      {"path names a folder", folder.string(), true},
  };
  for (const auto& c : cases) {
    std::string id = add_attachment(session_, c.local_path);
    auto answer = remove(id);
    ASSERT_TRUE(answer.ok()) << c.label << ": " << answer.error();
    EXPECT_TRUE(answer->is_null()) << c.label;
    EXPECT_EQ(rows(id), 0) << c.label;
    if (c.keeps_path) {
      EXPECT_TRUE(fs::exists(c.local_path)) << c.label;
    }
  }
}

TEST_F(DeleteAttachment, AnUnknownIdAnswersNullAndTouchesNothing) {
  fs::path file = db_.make_file("other.txt");
  std::string other = add_attachment(session_, file.string());
  auto answer = remove("attachment_unknown");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(rows(other), 1);
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace inline_test
