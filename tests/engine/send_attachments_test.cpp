// Sending a message with files: the size texts, the message built from the
// drafts, and the refusals that leave nothing stored.
#include <gtest/gtest.h>

#include "chat/send_attachments.h"
#include "engine_fixture.h"

namespace engine_test {
namespace {

using chat::commands::format_attachment_size;

// Checks how uploaded files become part of a sent message, first the size formatter alone and then
// the whole send. The fixture puts draft rows straight into message_attachments and passes their
// ids to the send; the tests then read back the stored messages, the links and the request the
// provider received. A send that should succeed needs its reply scripted beforehand, while a
// refused one must never reach the provider.
TEST(AttachmentSize, UnitsAndRounding) {
  struct Case {
    std::optional<int64_t> bytes;
    const char* text;
  };
  // A step up divides by 1024, and small values keep one decimal: 2560 / 1024 gives 2.5 KB, while
  // 10240 gives 10 KB without one. 1280 is exactly 1.25 and shows as 1.2. GB is the largest unit,
  // so 1536 << 30 stays 1536 GB. A negative size counts as unknown, but 0 is a real size.
  const Case cases[] = {
      {1023, "1023 B"},  {1024, "1.0 KB"},        {1280, "1.2 KB"},   {2560, "2.5 KB"},
      {10240, "10 KB"},  {52428800, "50 MB"},     {1536LL << 20, "1.5 GB"}, {1536LL << 30, "1536 GB"},
      {std::nullopt, "Unknown"}, {-1, "Unknown"}, {0, "0 B"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_attachment_size(c.bytes, false), c.text);
  EXPECT_EQ(format_attachment_size(std::nullopt, true), "未知");
}

class SendWithAttachments : public EngineDb {
 protected:
  // Leaves message_id unset, which is what makes the row a draft not yet sent. An empty of_session
  // means the fixture's own session. The status is 'parsed' even when an error is given, so the
  // text and the error alone decide what the message says.
  std::string add_draft(const std::string& file_name, std::optional<int64_t> size, const std::string& text,
                        const std::string& error = "", const std::string& of_session = {}) {
    std::string id = ids::new_prefixed_id("attachment");
    db.exec("INSERT INTO message_attachments (id, session_id, file_name, size_bytes, text_content, status, error, "
            "created_at) VALUES (?1, ?2, ?3, ?4, ?5, 'parsed', ?6, 1)",
            id, of_session.empty() ? session : of_session, file_name, size, text, error);
    return id;
  }

  Result<chat::commands::GenerationRunResult> send_with(const std::string& content,
                                                        const std::vector<std::string>& ids) {
    return chat::commands::send_message_with_attachments(app, db.state(), session, content, ids, request_id, options);
  }
};

TEST_F(SendWithAttachments, TheMessageCarriesEachFileAsTextAndTheDraftsAreLinked) {
  fake.on("POST", kCompletions, ScriptedResponse::sse({piece("Read them."), "[DONE]"}));
  // One draft for each form of the file block: extracted text, a parse error, and neither. The
  // padding shows that name, text and error are trimmed.
  const std::string notes = add_draft(" notes.txt ", 2560, "  hello  ");
  const std::string scan = add_draft("scan.bin", std::nullopt, "", "  Unsupported file type  ");
  const std::string empty = add_draft("empty.md", 0, "");

  // The blank id is skipped and the padded one is trimmed before it is looked up, so four entries
  // give three files.
  auto run = send_with("  Please summarise.  ", {notes, "  ", scan, " " + empty + " "});

  ASSERT_TRUE(run.ok()) << run.error();
  const std::string expected =
      "Please summarise.\n\n"
      "User uploaded a file: notes.txt\nSize: 2.5 KB\n\nFile content:\nhello\n\n"
      "User uploaded a file: scan.bin\nSize: Unknown\n\nFile parse status: Unsupported file type\n\n"
      "User uploaded a file: empty.md\nSize: 0 B\n\nFile parse status: File received, but no text content has been "
      "extracted yet.";
  ASSERT_EQ(listed().size(), 2u);
  EXPECT_EQ(listed()[0].content, expected);
  EXPECT_EQ(listed()[0].attachments.size(), 3u);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_attachments WHERE message_id = ?1", listed()[0].id), 3);
  EXPECT_EQ(listed()[1].content, "Read them.");
  // The provider gets the same text that was stored, as the last message of its prompt.
  EXPECT_EQ(completions()[0].json_body()["messages"].back()["content"], expected);
}

TEST_F(SendWithAttachments, AFileAloneIsAMessage) {
  fake.on("POST", kCompletions, ScriptedResponse::sse({piece("ok"), "[DONE]"}));
  db.set_language("zh-CN");
  // Blank content is accepted here because a file comes with it. The message then starts with the
  // file block, in the interface language set above.
  auto run = send_with("  ", {add_draft("a.md", 10, "x")});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(listed()[0].content, "用户上传了文件: a.md\n大小: 10 B\n\n文件内容:\nx");
}

TEST_F(SendWithAttachments, RefusalsStoreNothing) {
  const std::string other_session = db.add_session(agent);
  const std::string draft = add_draft("a.txt", 1, "a");
  std::vector<std::string> six;
  for (int n = 0; n < 6; ++n) six.push_back(add_draft("f" + std::to_string(n), 1, "x"));

  struct Case {
    std::string content;
    std::vector<std::string> ids;
    std::string error;
  };
  // Blank ids count as no file, so the first row is an empty message. A repeated id, an unknown id
  // and a draft of another session share one error text.
  const Case cases[] = {
      {" ", {" ", ""}, "Message cannot be empty."},
      {"hi", six, "A single message can upload at most 5 files."},
      {"hi", {draft, draft}, "Could not find the attachment to send, or it has already been sent."},
      {"hi", {"attachment_missing"}, "Could not find the attachment to send, or it has already been sent."},
      {"hi", {add_draft("b.txt", 1, "b", "", other_session)},
       "Could not find the attachment to send, or it has already been sent."},
  };
  for (const auto& c : cases) EXPECT_EQ(send_with(c.content, c.ids).error(), c.error);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM messages WHERE session_id = ?1", session), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_attachments WHERE message_id IS NOT NULL"), 0);
  EXPECT_TRUE(completions().empty());

  // Six ids of which one is blank are five.
  fake.on("POST", kCompletions, ScriptedResponse::sse({piece("ok"), "[DONE]"}));
  // These five drafts were part of the refused send of six; they can be sent now only because that
  // refusal left them unlinked.
  std::vector<std::string> five_and_blank(six.begin(), six.begin() + 5);
  five_and_blank.push_back("   ");
  ASSERT_TRUE(send_with("", five_and_blank).ok());
}

}  // namespace
}  // namespace engine_test
