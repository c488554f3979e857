// Saving a file that came with a channel message into a folder the user
// picks on FakeShell.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "attachments/attachment_fixture.h"
#include "platform/ids.h"

namespace {

using attachtest::AttachmentTest;
namespace fs = std::filesystem;

class SaveChannelAttachment : public AttachmentTest {
 protected:
  // The command expects an existing folder, so it is made before each test. Member initialisers
  // run before this body, so target is already set.
  SaveChannelAttachment() { fs::create_directories(target); }

  /// A channel attachment row whose stored copy is `local_path`.
  std::string add_attachment(const std::string& file_name, const std::string& local_path) {
    // The row is written straight into the table, so names and paths that no normal save would
    // produce reach the command unchanged.
    std::string id = ids::new_prefixed_id("channel_attachment");
    db.exec("INSERT INTO channel_message_attachments (id, channel_message_id, file_name, local_path, created_at) "
            "VALUES (?1, ?2, ?3, ?4, 1)",
            id, inbound, file_name, local_path);
    return id;
  }

  Result<json> save(const std::string& id) { return call("save_channel_message_attachment", {{"attachmentId", id}}); }

  // The order of these fields matters: the message below needs the channel's id, and both use the
  // database that the base class has already set up.
  std::string channel = db.add_channel("feishu", "Team");
  std::string inbound = db.add_channel_message(channel, session, std::nullopt, "inbound", 1);
  fs::path received = outside_file("received.bin", "photo bytes");
  fs::path target = db.dir() / "chosen";
};

TEST_F(SaveChannelAttachment, CopiesUnderTheFirstFreeName) {
  std::ofstream(target / "photo.png") << "older";
  std::ofstream(target / "photo (1).png") << "older";
  // Blanks around the stored path, and around the id in the call below, must be trimmed before
  // they are used.
  std::string id = add_attachment("photo.png", "  " + received.string() + " ");
  shell.script_folder(target.string());
  auto saved = save(" " + id + "\t");
  ASSERT_TRUE(saved.ok()) << saved.error();
  // "photo.png" and "photo (1).png" are taken, so the copy gets number 2 and neither older file is
  // overwritten.
  EXPECT_EQ(*saved, (target / "photo (2).png").string());
  EXPECT_EQ(read_all(target / "photo (2).png"), "photo bytes");
  EXPECT_EQ(read_all(target / "photo.png"), "older");

  auto requests = shell.dialog_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].title.empty());
}

TEST_F(SaveChannelAttachment, OutsideNamesAreSanitisedIntoTheChosenFolder) {
  // The names come from outside, so they may be empty or carry folders. Just the last component is
  // used, and an empty name gets a fixed one. The expected names differ from each other, so no
  // case gets a number although they share one folder.
  const std::pair<std::string, std::string> cases[] = {
      {"", "channel-file"},
      {"../../escape.txt", "escape.txt"},
      {"/etc/cron.d/job", "job"},
      {"re: report?.pdf", "re_ report_.pdf"},
  };
  for (const auto& [name, expected] : cases) {
    // Scripted anew in each round, as one answer serves one dialog.
    shell.script_folder(target.string());
    auto saved = save(add_attachment(name, received.string()));
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(*saved, (target / expected).string()) << name;
  }
  EXPECT_FALSE(fs::exists(db.dir() / "escape.txt"));
}

TEST_F(SaveChannelAttachment, CancelledDialogAnswersNullAndWritesNothing) {
  std::string id = add_attachment("photo.png", received.string());
  auto saved = save(id);  // nothing scripted: cancel
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_TRUE(saved->is_null());
  // The folder was made empty by the fixture, so even a partly written file would be noticed.
  EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(SaveChannelAttachment, Refusals) {
  fs::path not_a_folder = outside_file("plain.txt", "x");
  struct Case {
    std::string id;
    std::optional<std::string> folder;  // scripted only when the dialog should open
    std::string error;
  };
  // The cases follow the order of the checks: the row first, then the local file, then the dialog
  // and the folder it returns. A missing row, an empty or blank path, a missing file and a folder
  // in place of a file are refused before a dialog opens.
  const Case cases[] = {
      {"channel_attachment_missing", std::nullopt, "Could not find the file to save."},
      {add_attachment("a.png", ""), std::nullopt, "The channel file does not exist locally and cannot be saved."},
      {add_attachment("a.png", "   "), std::nullopt, "The channel file does not exist locally and cannot be saved."},
      {add_attachment("a.png", (db.dir() / "gone.png").string()), std::nullopt,
       "The channel file does not exist locally and cannot be saved."},
      {add_attachment("a.png", db.dir().string()), std::nullopt,
       "The channel file does not exist locally and cannot be saved."},
      {add_attachment("a.png", received.string()), (db.dir() / "no-such-folder").string(),
       "Please choose a valid folder to save the file."},
      {add_attachment("a.png", received.string()), not_a_folder.string(),
       "Please choose a valid folder to save the file."},
      {add_attachment("a.png", received.string()), "smb://server/share",
       "The chosen item is not a local path: smb://server/share"},
  };
  for (const auto& c : cases) {
    // The request list keeps growing over the loop, so the difference tells whether this case
    // opened a dialog.
    size_t dialogs_before = shell.dialog_requests().size();
    if (c.folder) shell.script_folder(*c.folder);
    auto saved = save(c.id);
    ASSERT_FALSE(saved.ok()) << c.error;
    EXPECT_EQ(saved.error(), c.error);
    EXPECT_EQ(shell.dialog_requests().size() - dialogs_before, c.folder ? 1u : 0u) << c.error;
  }
  // The error text follows the language setting at the time of the call, so the first case's
  // refusal now comes in Chinese.
  db.set_language("zh-CN");
  EXPECT_EQ(save("channel_attachment_missing").error(), "找不到要保存的文件");
}

}  // namespace
