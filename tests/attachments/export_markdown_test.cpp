// The Markdown export through the real dispatcher: the proposed name, the
// save dialog scripted on FakeShell, and the bytes on disk.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "attachments/attachment_fixture.h"
#include "export/markdown_file.h"

namespace {

using attachtest::AttachmentTest;
namespace fs = std::filesystem;

class ExportMarkdown : public AttachmentTest {
 protected:
  // Without a chosen path nothing is scripted, and FakeShell then answers the save dialog as
  // cancelled.
  Result<json> export_to(const std::optional<fs::path>& chosen, const std::string& name, const std::string& content) {
    if (chosen) shell.script_save_path(chosen->string());
    return call("export_markdown_file", {{"defaultFileName", name}, {"content", content}});
  }
};

TEST_F(ExportMarkdown, ProposesATrimmedNameEndingInMd) {
  // The ending is compared without regard to case and kept as typed, so "LOUD.MD" stays. Any other
  // ending gets ".md" added, even "long.markdown", although the dialog's filter lists that
  // extension. A name of blanks alone, U+3000 included, gives the default name.
  const std::pair<const char*, const char*> cases[] = {
      {"Trip plans", "Trip plans.md"},
      {"  notes.md \n", "notes.md"},
      {"LOUD.MD", "LOUD.MD"},
      {"Mixed.mD", "Mixed.mD"},
      {"long.markdown", "long.markdown.md"},
      {"report.txt", "report.txt.md"},
      {" \u3000\t", "veltrin-session.md"},
      {"", "veltrin-session.md"},
  };
  for (const auto& [name, proposed] : cases) {
    // Cancelling is enough here: the proposed name reaches the dialog before anything is written.
    auto answer = export_to(std::nullopt, name, "text");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_TRUE(answer->is_null());
    // Requests pile up over the loop, so the last one belongs to this case.
    auto requests = shell.dialog_requests();
    ASSERT_FALSE(requests.empty());
    const FileDialogRequest& request = requests.back();
    EXPECT_EQ(request.default_name, proposed) << name;
    EXPECT_TRUE(request.title.empty());
    ASSERT_EQ(request.filters.size(), 1u);
    EXPECT_EQ(request.filters[0].name, "Markdown");
    EXPECT_EQ(request.filters[0].extensions, (std::vector<std::string>{"md", "markdown"}));
  }
}

TEST_F(ExportMarkdown, WritesExactlyTheContentAndAnswersThePath) {
  using namespace std::string_literals;
  // The s suffix keeps the zero byte and the text after it; a string made from a plain pointer
  // would end there. The mixed line endings would show any newline translation.
  const std::string content = "# Chat\r\n\n**You**: 你好\n\n> quoted\tline\n\0tail\n"s;
  fs::path chosen = db.dir() / "out" / "chat";  // the user's choice, no extension added
  fs::create_directories(chosen.parent_path());
  auto answer = export_to(chosen, "Chat", content);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, chosen.string());
  EXPECT_EQ(read_all(chosen), content);
  EXPECT_FALSE(fs::exists(chosen.string() + ".md"));
}

TEST_F(ExportMarkdown, ReplacesAnExistingFileWhole) {
  fs::path chosen = db.dir() / "old.md";
  // The old file is longer than both new contents, so bytes left over from it would show up in the
  // comparison. The empty content must still leave an empty file, not the former text.
  std::ofstream(chosen) << std::string(4096, 'x');
  for (const std::string content : {"short", ""}) {
    auto answer = export_to(chosen, "old", content);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(read_all(chosen), content);
  }
}

TEST_F(ExportMarkdown, CancelWritesNothingAndAFailedWriteAnswersTheSystemText) {
  auto cancelled = export_to(std::nullopt, "chat", "content");
  ASSERT_TRUE(cancelled.ok()) << cancelled.error();
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_FALSE(fs::exists(db.dir() / "chat.md"));

  // The parent folder does not exist, and the export must report the system's error and not create
  // it.
  fs::path missing_folder = db.dir() / "no-such-folder" / "chat.md";
  auto failed = export_to(missing_folder, "chat", "content");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(missing_folder.parent_path()));
}

}  // namespace
