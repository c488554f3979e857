// Picking composer attachments through the real dispatcher: dialog answers
// scripted on FakeShell, files copied into the data folder, text extracted
// by the real extractor, rows in a real database.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attachments/attachment_fixture.h"
#include "platform/text.h"
#include "sessions/attachments.h"
#include "support/pdf_pages.h"

namespace {

using attachtest::AttachmentTest;
namespace fs = std::filesystem;

// Walks the object in its own iteration order, so a comparison with a fixed list checks the order
// of the fields as well as their names.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Repeats whole strings, so a unit of several bytes stays intact, and a NUL byte inside the unit
// is copied like any other.
std::string repeat(const std::string& unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

/// A sparse file of `size` bytes whose first byte keeps it from reading as text.
fs::path sized_file(const fs::path& path, uintmax_t size) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary that closes at the end of the statement, so the byte is on disk
  // before the next line sets the length.
  std::ofstream(path, std::ios::binary) << '\xff';
  fs::resize_file(path, size);
  return path;
}

class SelectAttachments : public AttachmentTest {
 protected:
  // The dialog's answer has to be scripted before the call, because the command opens the dialog
  // while it runs. The session id is passed on untouched, which lets a test pad it with blanks.
  Result<json> pick(std::vector<std::string> paths, const std::string& session_id) {
    shell.script_files(std::move(paths));
    return call("select_message_attachments", {{"sessionId", session_id}});
  }
  Result<json> pick(std::vector<std::string> paths) { return pick(std::move(paths), session); }

  // Counts unsent rows across all sessions, so zero also rules out a draft filed under the wrong
  // session.
  int64_t drafts() { return db.count("SELECT COUNT(*) FROM message_attachments WHERE message_id IS NULL"); }
};

TEST_F(SelectAttachments, StoresACopyAndADraftRowPerPickedFile) {
  fs::path notes = outside_file("notes.md", "# Notes\nhello\n");
  // Blanks around the session id are trimmed before it is used: the draft and the folder below
  // carry the bare id.
  auto answer = pick({notes.string()}, "  " + session + "\n");
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_EQ(answer->size(), 1u);
  const json& draft = (*answer)[0];
  // The stored row has a local_path, but the answer does not list it. Comparing the whole key list
  // makes an extra field fail just as a missing one does.
  EXPECT_EQ(keys_of(draft),
            (std::vector<std::string>{"id", "messageId", "sessionId", "source", "kind", "fileName", "mimeType",
                                      "sizeBytes", "textContent", "status", "error", "createdAt", "canOpen"}));
  const std::string id = draft["id"];
  EXPECT_TRUE(id.starts_with("attachment_")) << id;
  EXPECT_TRUE(draft["messageId"].is_null());
  EXPECT_EQ(draft["sessionId"], session);
  EXPECT_EQ(draft["source"], "local");
  EXPECT_EQ(draft["kind"], "file");
  EXPECT_EQ(draft["fileName"], "notes.md");
  EXPECT_EQ(draft["mimeType"], "text/markdown");
  // Bytes of the file: "# Notes\n" is 8 and "hello\n" is 6, together 14.
  EXPECT_EQ(draft["sizeBytes"], 14);
  EXPECT_EQ(draft["textContent"], "# Notes\nhello\n");
  EXPECT_EQ(draft["status"], "parsed");
  EXPECT_EQ(draft["error"], "");
  EXPECT_GT(draft["createdAt"].get<int64_t>(), 0);
  EXPECT_EQ(draft["canOpen"], true);

  // The dialog: several files, nothing else asked.
  auto requests = shell.dialog_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].multiple);
  EXPECT_TRUE(requests[0].title.empty());
  EXPECT_TRUE(requests[0].filters.empty());

  // The copy lives in its own folder under the session's; the row says so.
  fs::path stored = store_root() / session / id / "notes.md";
  EXPECT_EQ(read_all(stored), "# Notes\nhello\n");
  EXPECT_EQ(db.text("SELECT local_path FROM message_attachments WHERE id = ?1", id), stored.string());
  // In SQLite, joining with || gives NULL as soon as one part is NULL, so this single comparison
  // also proves that all three columns were filled.
  EXPECT_EQ(db.text("SELECT status || '|' || text_content || '|' || size_bytes FROM message_attachments WHERE id = ?1",
                    id),
            "parsed|# Notes\nhello\n|14");
}

TEST_F(SelectAttachments, CancelledOrEmptyDialogStoresNothing) {
  // Closing the dialog is a success with an empty list, not an error, and not even the store's
  // root folder is created for it.
  auto cancelled = call("select_message_attachments", {{"sessionId", session}});  // nothing scripted: cancel
  ASSERT_TRUE(cancelled.ok()) << cancelled.error();
  EXPECT_EQ(*cancelled, json::array());
  EXPECT_EQ(drafts(), 0);
  EXPECT_FALSE(fs::exists(store_root()));
}

// The page receives only the error of a failed pick, never the drafts stored
// before it, so nothing could show, send or remove them: the pick takes back
// every row and copy it made, whether the failure came before the failing
// file was copied (too large) or after (its row refused).
TEST_F(SelectAttachments, AFailedPickKeepsNoDraftAndNoCopy) {
  fs::path text = outside_file("a.txt", "first");
  fs::path second = outside_file("b.txt", "second");
  // One byte over the limit, and last in the list, so that two acceptable files stand before the
  // one that fails.
  fs::path big = sized_file(db.dir() / "picked" / "huge.bin", attachments::kMaxFileBytes + 1);
  auto too_large = pick({text.string(), second.string(), big.string()});
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error(), "File is too large: " + big.string() + ". A single file cannot exceed 50 MB.");
  EXPECT_EQ(drafts(), 0);

  // The trigger refuses just the row for c.txt. In the pick below a.txt is accepted first and then
  // has to be taken back, and the trigger's own message comes out as the error of the call.
  db.exec("CREATE TRIGGER refuse_c BEFORE INSERT ON message_attachments WHEN NEW.file_name = 'c.txt' "
          "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  fs::path refused = outside_file("c.txt", "copied, then refused");
  auto row_refused = pick({text.string(), refused.string()});
  ASSERT_FALSE(row_refused.ok());
  EXPECT_EQ(row_refused.error(), "refused by the test");
  EXPECT_EQ(drafts(), 0);
  const fs::path folder = store_root() / session;
  // The session's folder may remain or be gone after the failed picks; both are accepted as long
  // as no attachment folder is left inside it.
  size_t left = 0;
  if (fs::exists(folder)) left = static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(read_all(text), "first");  // the user's own files are untouched
}

// The limit is inclusive. With the test above, which fails at one byte more, this pins both sides
// of the boundary.
TEST_F(SelectAttachments, AFileOfExactlyTheLimitIsAccepted) {
  fs::path limit = sized_file(db.dir() / "picked" / "limit.bin", attachments::kMaxFileBytes);
  auto answer = pick({limit.string()});
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_EQ((*answer)[0]["sizeBytes"], attachments::kMaxFileBytes);
  // Measures the copy itself, since a shortened copy could still have the right size in its row.
  EXPECT_EQ(fs::file_size(store_root() / session / (*answer)[0]["id"].get<std::string>() / "limit.bin"),
            attachments::kMaxFileBytes);
}

TEST_F(SelectAttachments, AtMostFiveFilesPerPick) {
  std::vector<std::string> five;
  for (int i = 0; i < 5; ++i) five.push_back(outside_file("f" + std::to_string(i) + ".txt", "x").string());
  std::vector<std::string> six = five;
  six.push_back(outside_file("f5.txt", "x").string());

  // Six files are refused as a whole rather than cut down to the first five, and the missing store
  // root shows that the refusal comes before any copying.
  auto refused = pick(six);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "A single message can upload at most 5 files.");
  EXPECT_EQ(drafts(), 0);
  EXPECT_FALSE(fs::exists(store_root()));

  auto accepted = pick(five);
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  ASSERT_EQ(accepted->size(), 5u);
  // The answer keeps the order of the pick, so the page can match drafts to files by position.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ((*accepted)[i]["fileName"], "f" + std::to_string(i) + ".txt");
  EXPECT_EQ(drafts(), 5);
}

TEST_F(SelectAttachments, ExtractedTextIsKeptWholeCutOrReplacedByTheFailure) {
  // Characters, not bytes: "é" takes two bytes.
  fs::path exact = outside_file("exact.txt", repeat("é", attachments::kMaxTextChars));
  // One character over the limit. With a limit of 12,000 characters the exact file already has
  // 24,000 bytes, so a limit counted in bytes would wrongly cut that one too.
  fs::path over = outside_file("over.txt", repeat("é", attachments::kMaxTextChars + 1));
  // Not text by content (control bytes) and no known extension.
  fs::path binary = outside_file("blob.bin", repeat(std::string("\x01\x02\xff\x00", 4), 16));
  // One pick with three outcomes: a file whose text cannot be extracted is still stored as a draft
  // and does not fail the files beside it.
  auto answer = pick({exact.string(), over.string(), binary.string()});
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_EQ(answer->size(), 3u);

  EXPECT_EQ((*answer)[0]["status"], "parsed");
  EXPECT_EQ((*answer)[0]["textContent"], repeat("é", attachments::kMaxTextChars));

  // The note is added after the kept characters and does not count towards the limit, so the
  // stored text is longer than kMaxTextChars. Being cut is shown by the status alone; the error
  // stays empty.
  EXPECT_EQ((*answer)[1]["status"], "parsed_truncated");
  EXPECT_EQ((*answer)[1]["textContent"],
            repeat("é", attachments::kMaxTextChars) + "\n\n[Content is too long and has been truncated]");
  EXPECT_EQ((*answer)[1]["error"], "");

  const json& unsupported = (*answer)[2];
  EXPECT_EQ(unsupported["status"], "unsupported");
  EXPECT_EQ(unsupported["textContent"], "");
  const std::string error = unsupported["error"];
  EXPECT_TRUE(error.starts_with("Could not parse file content yet: ")) << error;
  // Some reason must follow the prefix, but its wording is left open.
  EXPECT_GT(error.size(), std::string("Could not parse file content yet: ").size());
  EXPECT_EQ(db.text("SELECT error FROM message_attachments WHERE id = ?1", unsupported["id"].get<std::string>()),
            error);
}

// A small PDF whose 3,000 pages draw one content stream: read whole, some 30
// million characters; the draft keeps 12,000, and reading stops soon after.
TEST_F(SelectAttachments, AManyPagePdfIsReadOnlyAsFarAsTheKeptText) {
  const std::string line = "Ledger line for the quarterly harbour account with its figures and notes set out in full";
  // A single page holds too little text to reach the limit and two pages hold more than enough,
  // which is why the log is expected to name page 2.
  fs::path pdf = outside_file("ledger.pdf", support::shared_content_pdf(3000, support::text_content_stream(line, 94)));
  testing::internal::CaptureStderr();
  auto answer = pick({pdf.string()});
  // Capturing ends here, ahead of the first assertion that can leave the test, so a failed pick
  // does not leave stderr captured.
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_EQ(answer->size(), 1u);
  // The reader is asked for one character more than the 12,000 kept: the extra one is what shows
  // that the text has to be cut.
  EXPECT_NE(logged.find("ledger.pdf stopped at page 2 of 3000: the caller keeps 12001 characters"), std::string::npos)
      << logged.substr(0, 2000);
  EXPECT_EQ((*answer)[0]["status"], "parsed_truncated");
  const std::string kept = (*answer)[0]["textContent"];
  const std::string note = "\n\n[Content is too long and has been truncated]";
  // Must hold before the subtraction below, which takes the note's length off the total.
  ASSERT_TRUE(kept.ends_with(note));
  EXPECT_EQ(text::char_count(kept) - text::char_count(note), attachments::kMaxTextChars);
}

// A reader that stopped at its page cap or time budget gave only part of
// the file, however short: the draft says so.
TEST(ExtractedText, AReadingThatStoppedEarlyIsMarkedCutWhateverItsLength) {
  // Eleven characters are far below the limit, so it is the flag in the extraction, not the
  // length, that brings the status and the note.
  auto cut = attachments::extracted_text(file_extract::Extraction{"first pages", true}, false);
  EXPECT_EQ(cut.status, "parsed_truncated");
  EXPECT_EQ(cut.text_content, "first pages\n\n[Content is too long and has been truncated]");
  auto whole = attachments::extracted_text(file_extract::Extraction{"all pages", false}, false);
  EXPECT_EQ(whole.status, "parsed");
  EXPECT_EQ(whole.text_content, "all pages");
}

TEST_F(SelectAttachments, OutsideNamesNeverLeaveTheAttachmentFolder) {
  // The colon and the question mark each become an underscore, while the extension survives and
  // still decides the MIME type.
  fs::path odd = outside_file("a:b?.txt", "odd");
  // A name of nothing but dots leaves nothing usable, so the draft is called "file"; without an
  // extension its MIME type is empty.
  fs::path dots = outside_file("...", "dots");
  auto answer = pick({odd.string(), dots.string()});
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_EQ(answer->size(), 2u);
  EXPECT_EQ((*answer)[0]["fileName"], "a_b_.txt");
  EXPECT_EQ((*answer)[0]["mimeType"], "text/plain");
  EXPECT_EQ((*answer)[1]["fileName"], "file");
  EXPECT_EQ((*answer)[1]["mimeType"], "");
  for (const auto& draft : *answer) {
    // Builds the path from the returned name, which proves that the name shown and the name on
    // disk are the same cleaned one.
    fs::path stored = store_root() / session / draft["id"].get<std::string>() / draft["fileName"].get<std::string>();
    EXPECT_TRUE(fs::is_regular_file(stored)) << stored;
  }
}

TEST_F(SelectAttachments, RefusalsInTheUiLanguage) {
  fs::path folder = db.dir() / "picked-folder";
  fs::create_directories(folder);
  // A file that exists, so in the cases mixing it with a URI the URI is the only thing to refuse.
  const std::string real = outside_file("real.txt", "text").string();
  struct Case {
    const char* language;
    std::string session_id;
    std::vector<std::string> picked;  // scripted only when the dialog opens
    std::string error;
    bool dialog;
  };
  const Case cases[] = {
      {"en", " \t", {}, "Please choose a session first.", false},
      {"zh-CN", "", {}, "请先选择会话", false},
      {"en", "session_missing", {}, "Session not found.", false},
      {"zh-CN", "session_missing", {}, "找不到会话", false},
      {"en", session, {folder.string()}, "Only files can be uploaded.", true},
      {"en", session, {(db.dir() / "nothing-here.txt").string()}, "Only files can be uploaded.", true},
      {"zh-CN", session, {folder.string()}, "只能上传文件", true},
      // An item without a local path (the dialog passes its URI) ends the
      // pick before anything is stored, the local file beside it included,
      // and before the files are counted.
      {"en", session, {real, "sftp://host/notes.txt"}, "The chosen item is not a local path: sftp://host/notes.txt",
       true},
      {"zh-CN", session, {real, real, real, real, real, "smb://server/share/a.txt"},
       "The chosen item is not a local path: smb://server/share/a.txt", true},
  };
  for (const auto& c : cases) {
    db.set_language(c.language);
    // The shell keeps its list of requests across the cases, so each case looks at the increase
    // and not at the total.
    size_t dialogs_before = shell.dialog_requests().size();
    // An answer scripted for a case that never opens the dialog could be left over for a later
    // one.
    if (c.dialog) shell.script_files(c.picked);
    auto answer = call("select_message_attachments", {{"sessionId", c.session_id}});
    ASSERT_FALSE(answer.ok()) << c.error;
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(shell.dialog_requests().size() - dialogs_before, c.dialog ? 1u : 0u) << c.error;
  }
  // No case deletes anything, so one count after the loop covers them all.
  EXPECT_EQ(drafts(), 0);
}

TEST_F(SelectAttachments, ALinkToAFileIsFollowed) {
  fs::path target = outside_file("real.txt", "linked text");
  fs::path link = db.dir() / "picked" / "link.txt";
  fs::create_symlink(target, link);
  auto answer = pick({link.string()});
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_EQ(answer->size(), 1u);
  // The draft takes its name from the link and its content from the file behind it.
  EXPECT_EQ((*answer)[0]["fileName"], "link.txt");
  fs::path stored = store_root() / session / (*answer)[0]["id"].get<std::string>() / "link.txt";
  // Reading the content through a copied link would succeed as well, so this check is needed to
  // show that the draft has its own file and does not depend on the user's.
  EXPECT_FALSE(fs::is_symlink(stored));
  EXPECT_EQ(read_all(stored), "linked text");
}

}  // namespace
