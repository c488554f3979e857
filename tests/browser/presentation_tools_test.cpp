// The five deck built-ins: their checks, what reaches the stand-in script,
// and the preview export through a stand-in converter on the search path.
#include "skills/builtins/presentation_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/pdf_image_sizes.h"
#include "../support/recording_http_server.h"
#include "builtin_fixture.h"
#include "platform/process.h"
#include "sandbox/confinement.h"
#include "skills/builtins/presentation_script.h"

namespace {

using namespace skills::builtins;
using browser_test::BuiltinTest;
namespace fs = std::filesystem;

TEST(FileExtension, FollowsTheLastDotButNotALeadingOne) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"q3", std::nullopt}, {".hidden", std::nullopt}, {"..", std::nullopt}, {"q3.key", "key"},
      {"a.b.PPTX", "PPTX"}, {"a.", ""},                {".a.md", "md"},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(file_extension(name), expected);
  }
}

class DeckTest : public BuiltinTest {
 protected:
  void SetUp() override {
    BuiltinTest::SetUp();
    fs::create_directories(project() / "scripts" / "skills");
    for (std::string_view name : {"pptx_tools.mjs", "pptx_template_fill.py"}) {
      // Copied, not linked: the scripts run confined to their own folder.
      fs::copy_file(browser_test::fakes_dir() / "presentation" / std::string(name),
                    project() / "scripts" / "skills" / std::string(name));
    }
    dir.write("ws/decks/old.pptx", "old");
    dir.write("ws/talk.md", "# Talk");
    dir.write("ws/template.pptx", "template");
    dir.write("ws/notes.txt", "notes");
  }

  /// What the stand-in script read, parsed; null when the call failed.
  json sent(const std::string& tool, const json& arguments) const {
    auto answer = call(tool, arguments);
    EXPECT_TRUE(answer.ok()) << answer.error();
    if (!answer.ok()) return nullptr;
    return json::parse(json::parse(answer.value())["stdin"].get<std::string>());
  }

  std::string at(const std::string& relative) const { return (root() / relative).string(); }
  std::string outside_text() const {
    return "Path is outside the authorized workspace. Authorized workspace: " + root().string();
  }
  /// The refusal of a target that is a link leading out.
  std::string link_out_text(const std::string& link) const {
    return outside_text() + "\nThe symbolic link " + at(link) + " leads outside the authorized workspace.";
  }
};

TEST_F(DeckTest, ChecksStopAtTheFirstProblem) {
  struct Case {
    std::string tool;
    json arguments;
    std::string error;
  };
  const json one_slide = json::array({json{{"title", "t"}}});
  const std::vector<Case> cases = {
      {"pptx_generate", json{{"slides", one_slide}}, "Missing argument: outputPath"},
      {"pptx_generate", json{{"outputPath", "decks/new"}}, "pptx_generate requires a slides array."},
      {"pptx_generate", json{{"outputPath", "decks/new"}, {"slides", "s"}}, "pptx_generate requires a slides array."},
      {"pptx_generate", json{{"outputPath", "decks/new"}, {"slides", json::array()}},
       "pptx_generate requires at least 1 content slide."},
      {"pptx_generate", json{{"outputPath", "decks/old"}, {"slides", one_slide}},
       "Target file already exists. Set overwrite=true to replace it."},
      {"pptx_generate", json{{"outputPath", "nowhere/x"}, {"slides", one_slide}},
       "No such file or directory (os error 2)"},
      {"slidev_generate", json{{"outputPath", "talk"}, {"slides", one_slide}},
       "File extension must be one of: md, pdf, pptx"},
      {"slidev_generate", json{{"outputPath", "TALK.MD"}, {"slides", json::array()}},
       "slidev_generate requires at least 1 content slide."},
      {"pptx_from_markdown", json{{"outputPath", "out.key"}, {"markdown", "# x"}},
       "File extension must be one of: pptx, pdf, html"},
      {"pptx_from_markdown", json{{"outputPath", "out.pdf"}, {"markdown", "  "}},
       "pptx_from_markdown requires markdown or inputPath."},
      {"pptx_from_markdown", json{{"outputPath", "out.pdf"}, {"markdown", "# x"}, {"inputPath", "gone.md"}},
       "No such file or directory (os error 2)"},
      {"pptx_template_fill", json{{"templatePath", "notes.txt"}, {"outputPath", "o"}},
       "File extension must be one of: pptx"},
      {"pptx_template_fill", json{{"templatePath", "template.pptx"}, {"outputPath", "o"}, {"replacements", "x"}},
       "pptx_template_fill requires a replacements object."},
      {"pptx_template_fill",
       json{{"templatePath", "template.pptx"}, {"outputPath", "o"}, {"replacements", json::object()}},
       "pptx_template_fill replacements cannot be empty."},
      {"pptx_preview_export", json{{"inputPath", "template.pptx"}}, "Missing argument: outputDir"},
      {"pptx_preview_export", json{{"inputPath", "talk.md"}, {"outputDir", "out"}},
       "File extension must be one of: pptx"},
      {"pptx_preview_export", json{{"inputPath", "template.pptx"}, {"outputDir", "out"}, {"format", "PNG"}},
       "pptx_preview_export only supports pdf or png."},
      {"pptx_preview_export", json{{"inputPath", "template.pptx"}, {"outputDir", "out"}, {"format", " "}},
       "pptx_preview_export only supports pdf or png."},
      {"pptx_preview_export", json{{"inputPath", "template.pptx"}, {"outputDir", "exports/2024"}},
       "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments.dump());
    auto answer = call(c.tool, c.arguments);
    ASSERT_FALSE(answer.ok()) << answer.value();
    EXPECT_EQ(answer.error(), c.error);
  }
  // The format is checked after the output folder was made.
  EXPECT_TRUE(fs::is_directory(root() / "out"));

  for (const char* tool : {"pptx_generate", "slidev_generate", "pptx_from_markdown", "pptx_template_fill",
                           "pptx_preview_export"}) {
    SCOPED_TRACE(tool);
    auto answer = call(tool, json{{"outputPath", "a.pptx"}}, true, "");
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().starts_with("当前会话还没有设置工作目录")) << answer.error();
  }
}

// The paths a script is handed lie in a private folder; its words come back
// with them shown as the workspace paths they stand for, as compared here.
TEST_F(DeckTest, ScriptsReceiveResolvedPathsAndTheirAction) {
  const json slides = json::array({json{{"title", "t"}}});
  json generated = sent("pptx_generate", json{{"outputPath", " decks/q3 "}, {"slides", slides}, {"action", "evil"},
                                              {"theme", "dark"}});
  EXPECT_EQ(generated, (json{{"action", "generate"}, {"outputPath", at("decks/q3.pptx")}, {"slides", slides},
                             {"theme", "dark"}}));
  EXPECT_EQ(sent("pptx_generate", json{{"outputPath", "decks/q3.key"}, {"slides", slides}})["outputPath"],
            at("decks/q3.key"));
  EXPECT_EQ(sent("pptx_generate", json{{"outputPath", ".hidden"}, {"slides", slides}})["outputPath"],
            at(".hidden.pptx"));
  EXPECT_EQ(sent("pptx_generate", json{{"outputPath", "decks/old"}, {"slides", slides}, {"overwrite", true}})
                ["outputPath"],
            at("decks/old.pptx"));

  json slidev = sent("slidev_generate", json{{"outputPath", "TALK.MD"}, {"slides", slides}});
  EXPECT_EQ(slidev["action"], "slidev");
  EXPECT_EQ(slidev["outputPath"], at("TALK.MD"));

  json from_file = sent("pptx_from_markdown", json{{"outputPath", "talk.html"}, {"inputPath", " talk.md "}});
  EXPECT_EQ(from_file, (json{{"action", "marp"}, {"inputPath", at("talk.md")}, {"outputPath", at("talk.html")}}));
  json from_text = sent("pptx_from_markdown", json{{"outputPath", "t.pdf"}, {"markdown", " # x "}, {"inputPath", " "}});
  EXPECT_EQ(from_text["markdown"], " # x ");
  EXPECT_EQ(from_text["inputPath"], " ");

  json filled = sent("pptx_template_fill", json{{"templatePath", "template.pptx"}, {"outputPath", "filled"},
                                                {"replacements", {{"{{name}}", "Ada"}}}, {"extra", 1}});
  EXPECT_EQ(filled, (json{{"outputPath", at("filled.pptx")}, {"replacements", {{"{{name}}", "Ada"}}},
                          {"templatePath", at("template.pptx")}}));
}

TEST_F(DeckTest, ScriptsWorkInAPrivateFolderAndTheDeckIsCopiedIn) {
  const json slides = json::array({json{{"title", "t"}}});
  auto generated = call("pptx_generate", json{{"outputPath", "decks/q3"}, {"slides", slides}, {"stubMode", "write"}});
  ASSERT_TRUE(generated.ok()) << generated.error();
  json reported = json::parse(generated.value());
  // The script runs in the private folder, not in the workspace, whose files
  // (a planted ".python-version") an interpreter's shim would read.
  const std::string cwd = reported["cwd"].get<std::string>();
  EXPECT_FALSE(cwd.starts_with(root().string())) << cwd;
  EXPECT_TRUE(reported["folder"].get<std::string>().starts_with(cwd + "/")) << reported.dump();
  EXPECT_EQ(reported["written"], "written to " + at("decks/q3.pptx"));
  EXPECT_EQ(tools_test::read_file(root() / "decks" / "q3.pptx"), "deck bytes");
  EXPECT_FALSE(fs::exists(reported["folder"].get<std::string>())) << "the private folder goes with the call";

  // An input is copied in: the script never opens a workspace name.
  auto from_file = call("pptx_from_markdown",
                        json{{"outputPath", "talk.pptx"}, {"inputPath", "talk.md"}, {"stubMode", "write"}});
  ASSERT_TRUE(from_file.ok()) << from_file.error();
  reported = json::parse(from_file.value());
  EXPECT_TRUE(reported["inputFolder"].get<std::string>().starts_with(reported["cwd"].get<std::string>() + "/"))
      << reported.dump();
  EXPECT_EQ(reported["input"], "# Talk");
  EXPECT_EQ(tools_test::read_file(root() / "talk.pptx"), "deck bytes");

  auto replaced = call("pptx_generate", json{{"outputPath", "decks/old"}, {"slides", slides}, {"stubMode", "write"},
                                            {"overwrite", true}});
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_EQ(tools_test::read_file(root() / "decks" / "old.pptx"), "deck bytes");

  auto filled = call("pptx_template_fill", json{{"templatePath", "template.pptx"}, {"outputPath", "filled"},
                                                {"replacements", {{"{{a}}", "b"}}}});
  ASSERT_TRUE(filled.ok()) << filled.error();
  const std::string fill_cwd = json::parse(filled.value())["cwd"].get<std::string>();
  EXPECT_FALSE(fill_cwd.starts_with(root().string())) << fill_cwd;
}

// A workspace that holds the temporary folder would put a private folder
// within reach of a child confined to the workspace: another shared
// temporary folder serves (the data folder is closed to the confined
// script).
TEST_F(DeckTest, APrivateFolderNeverLiesInTheWorkspace) {
  fs::create_directories(root() / "tmp");
  const char* saved = std::getenv("TMPDIR");
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("TMPDIR", (root() / "tmp").c_str(), 1);
  auto answer = call("pptx_generate", json{{"outputPath", "q3"}, {"slides", json::array({json{{"title", "t"}}})},
                                           {"stubMode", "write"}});
  if (previous) {
    ::setenv("TMPDIR", previous->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(answer.ok()) << answer.error();
  const std::string folder = json::parse(answer.value())["folder"].get<std::string>();
  EXPECT_FALSE(folder.starts_with(root().string())) << folder;
  EXPECT_FALSE(folder.starts_with((dir.path() / "data").string())) << folder;
  EXPECT_EQ(tools_test::read_file(root() / "q3.pptx"), "deck bytes");
}

// Another process puts a link where the deck goes while the script runs:
// the deck is not copied through it.
TEST_F(DeckTest, ALinkPlantedWhereTheDeckGoesIsNotFollowed) {
  dir.write("outside.pptx", "outside");
  const fs::path go = project() / "scripts" / "skills" / "plant-go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  const json slides = json::array({json{{"title", "t"}}});
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite);
    std::thread racer([&] {
      // Opening succeeds once the script waits on the pipe, that is, after
      // it wrote the deck; it goes on when the pipe is closed again.
      int pipe = -1;
      tools_test::eventually([&] { return (pipe = ::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                             std::chrono::seconds(60));
      std::error_code ignored;
      fs::create_symlink(dir.path() / "outside.pptx", root() / "decks" / "new.pptx", ignored);
      if (pipe >= 0) ::close(pipe);
    });
    auto answer = call("pptx_generate", json{{"outputPath", "decks/new"},
                                            {"slides", slides},
                                            {"stubMode", "plant"},
                                            {"plantGo", go.string()},
                                            {"overwrite", overwrite}});
    racer.join();
    ASSERT_FALSE(answer.ok()) << answer.value();
    EXPECT_EQ(answer.error(), link_out_text("decks/new.pptx"));
    EXPECT_EQ(tools_test::read_file(dir.path() / "outside.pptx"), "outside");
    fs::remove(root() / "decks" / "new.pptx");
  }
}

// The stand-in converter is copied into a folder of the test's own, beside
// which it looks for the pipe that paces it.
class PreviewTest : public DeckTest {
 protected:
  void SetUp() override {
    DeckTest::SetUp();
    fs::create_directories(converter_dir());
    fs::copy_file(browser_test::fakes_dir() / "presentation" / "soffice", converter_dir() / "soffice");
    put_on_path(converter_dir());
    dir.write("ws/report.final.pptx", "deck");
    dir.write("ws/misnamed.pptx", "deck");
  }
  fs::path converter_dir() const { return dir.path() / "conv"; }
};

// The converter runs only where a run gets a root of its own.
#define SKIP_WITHOUT_OWN_ROOT()                                                          \
  if (!confinement::available() || !confinement::namespaces_available()) {               \
    GTEST_SKIP() << "no root of the run's own here: " << confinement::missing_layers(); \
  }

TEST_F(PreviewTest, ExportsIntoTheOutputFolderUnderTheInputsStem) {
  SKIP_WITHOUT_OWN_ROOT();
  auto pdf = call("pptx_preview_export", json{{"inputPath", "report.final.pptx"}, {"outputDir", "exports"}});
  ASSERT_TRUE(pdf.ok()) << pdf.error();
  fs::path expected = root() / "exports" / "report.final.pdf";
  std::string converted = "converted report.final.pptx\n";
  EXPECT_EQ(pdf.value(), "Preview exported: " + expected.string() + "\nSize: " +
                             std::to_string(converted.size()) + "\nstdout:\nconvert " +
                             (root() / "report.final.pptx").string() + " -> " + expected.string() +
                             "\nstderr:\n(empty)");
  EXPECT_EQ(tools_test::read_file(expected), converted);

  auto again = call("pptx_preview_export", json{{"inputPath", "report.final.pptx"}, {"outputDir", "exports"}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Target file already exists. Set overwrite=true to replace it.");
  auto replaced = call("pptx_preview_export",
                       json{{"inputPath", "report.final.pptx"}, {"outputDir", "exports"}, {"overwrite", true}});
  EXPECT_TRUE(replaced.ok()) << replaced.error();

  auto png = call("pptx_preview_export",
                  json{{"inputPath", "report.final.pptx"}, {"outputDir", "exports"}, {"format", " png "}});
  ASSERT_TRUE(png.ok()) << png.error();
  EXPECT_TRUE(fs::exists(root() / "exports" / "report.final.png"));

  auto misnamed = call("pptx_preview_export", json{{"inputPath", "misnamed.pptx"}, {"outputDir", "exports"}}, true);
  ASSERT_FALSE(misnamed.ok());
  EXPECT_EQ(misnamed.error(), "LibreOffice 已执行但未找到预期输出：" + (root() / "exports" / "misnamed.pdf").string());
}

// Another process puts a link where the preview goes while the converter
// runs: the result is not copied through it.
TEST_F(PreviewTest, ALinkPlantedWhereThePreviewGoesIsNotFollowed) {
  SKIP_WITHOUT_OWN_ROOT();
  dir.write("ws/plant.pptx", "deck");
  dir.write("outside.pdf", "outside");
  const fs::path go = converter_dir() / "plant-go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  std::thread racer([&] {
    // Opening succeeds once the converter waits on the pipe, that is, while
    // it runs; it goes on when the pipe is closed again.
    int pipe = -1;
    tools_test::eventually([&] { return (pipe = ::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                           std::chrono::seconds(60));
    std::error_code ignored;
    fs::create_symlink("../../outside.pdf", root() / "exports" / "plant.pdf", ignored);
    if (pipe >= 0) ::close(pipe);
  });
  auto answer = call("pptx_preview_export", json{{"inputPath", "plant.pptx"}, {"outputDir", "exports"}});
  racer.join();
  ASSERT_FALSE(answer.ok()) << answer.value();
  EXPECT_EQ(answer.error(), link_out_text("exports/plant.pdf"));
  EXPECT_EQ(tools_test::read_file(dir.path() / "outside.pdf"), "outside");
}

// Where a run can have a root of its own, the converter runs in one: it
// makes its Unix socket in a /tmp of its own and writes nothing beside
// itself.
TEST_F(PreviewTest, TheConverterRunsConfinedWhereARunCanHaveItsOwnRoot) {
  SKIP_WITHOUT_OWN_ROOT();
  dir.write("ws/escape.pptx", "deck");
  auto answer = call("pptx_preview_export", json{{"inputPath", "escape.pptx"}, {"outputDir", "exports"}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_NE(answer.value().find("made its pipe"), std::string::npos) << answer.value();
  EXPECT_FALSE(fs::exists(dir.path() / "escaped"));
  EXPECT_FALSE(fs::exists("/tmp/OSL_PIPE_stand_in"));
}

// Without one (or without the kernel's confinement at all) the converter
// is not started: the model is told why, in the user's language, and no
// copy of the deck is made.
TEST_F(PreviewTest, WithoutARootOfItsOwnTheExportIsRefusedInWords) {
  dir.write("ws/escape.pptx", "deck");
  confinement::set_namespaces_for_testing(false);
  auto english = call("pptx_preview_export", json{{"inputPath", "escape.pptx"}, {"outputDir", "exports"}});
  auto chinese = call("pptx_preview_export", json{{"inputPath", "escape.pptx"}, {"outputDir", "exports"}}, true);
  confinement::set_namespaces_for_testing(std::nullopt);
  ASSERT_FALSE(english.ok()) << english.value();
  EXPECT_TRUE(english.error().starts_with("Preview export cannot run on this computer: LibreOffice follows"))
      << english.error();
  ASSERT_FALSE(chinese.ok()) << chinese.value();
  EXPECT_TRUE(chinese.error().starts_with("本机无法导出预览")) << chinese.error();
  EXPECT_FALSE(fs::exists(root() / "exports" / "escape.pdf"));
  EXPECT_FALSE(fs::exists(dir.path() / "escaped"));
  EXPECT_FALSE(fs::exists("/tmp/OSL_PIPE_stand_in"));
}

// The real converter, where it is installed, works with a profile of its
// own in the private folder (a fresh profile is built on the first start).
// A flat presentation document under a deck's name is enough: LibreOffice
// goes by the content.
class RealConverterTest : public browser_test::BuiltinTest {};

TEST_F(RealConverterTest, ExportsARealDeckWithAProfileOfItsOwn) {
  if (!process::find_program("soffice").ok()) GTEST_SKIP() << "LibreOffice is not installed";
  SKIP_WITHOUT_OWN_ROOT();
  dir.write("ws/deck.pptx",
            R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.2"
 office:mimetype="application/vnd.oasis.opendocument.presentation">
<office:body><office:presentation><draw:page draw:name="p1"><draw:frame svg:x="2cm" svg:y="2cm"
 svg:width="10cm" svg:height="3cm"><draw:text-box><text:p>Hello deck</text:p></draw:text-box></draw:frame>
</draw:page></office:presentation></office:body></office:document>
)");
  skills::SkillRecord skill;
  skill.name = "pptx_preview_export";
  sqlite::Connection unused;
  json arguments = {{"inputPath", "deck.pptx"}, {"outputDir", "exports"}};
  std::optional<std::string> folder = workspace();
  std::string request = "req-none";
  BuiltinCall builtin{unused, "s", skill, arguments, folder, request, false};
  // A first start builds the profile, which takes long on a loaded machine.
  auto answer = run_pptx_preview_export_within(builtin, 600);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(tools_test::read_file(root() / "exports" / "deck.pdf").starts_with("%PDF")) << answer.value();
}

// A deck whose pictures link to an address on this machine and to a file
// outside the workspace, as LibreOffice follows both while it converts.
// Where the converter runs (in a root of its own) the PDF holds neither
// picture and the address is never asked; in the fallback the export is
// refused before LibreOffice starts. One conversion per mode: LibreOffice
// starts slowly.
TEST_F(RealConverterTest, ALinkedDeckExportsWithoutItsLinksInEitherMode) {
  if (!process::find_program("soffice").ok()) GTEST_SKIP() << "LibreOffice is not installed";
  if (!process::find_program("pdfimages").ok()) GTEST_SKIP() << "pdfimages (poppler-utils) is not installed";
  if (!confinement::available()) GTEST_SKIP() << "no kernel confinement here: " << confinement::missing_layers();
  dir.write("secret.png", support::solid_png(37, 23));
  support::RecordingHttpServer server(support::solid_png(19, 11));
  ASSERT_NE(server.port(), 0);
  auto picture = [](const std::string& x, const std::string& href) {
    return "<draw:frame svg:x=\"" + x + "\" svg:y=\"1cm\" svg:width=\"5cm\" svg:height=\"3cm\">" +
           "<draw:image xlink:href=\"" + href +
           "\" xlink:type=\"simple\" xlink:show=\"embed\" xlink:actuate=\"onLoad\"/></draw:frame>";
  };
  dir.write("ws/linked.pptx",
            R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:xlink="http://www.w3.org/1999/xlink"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.2"
 office:mimetype="application/vnd.oasis.opendocument.presentation">
<office:body><office:presentation><draw:page draw:name="p1">)" +
                picture("1cm", server.url("/probe.png")) +
                picture("8cm", "file://" + (dir.path() / "secret.png").string()) +
                R"(<draw:frame svg:x="2cm" svg:y="6cm" svg:width="10cm" svg:height="3cm"><draw:text-box>
<text:p>Linked deck</text:p></draw:text-box></draw:frame></draw:page></office:presentation></office:body>
</office:document>
)");
  std::vector<std::optional<bool>> modes = {false};
  if (confinement::namespaces_available()) modes.insert(modes.begin(), std::nullopt);
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode ? "fallback" : "namespaces");
    skills::SkillRecord skill;
    skill.name = "pptx_preview_export";
    sqlite::Connection unused;
    json arguments = {{"inputPath", "linked.pptx"}, {"outputDir", "exports"}, {"overwrite", true}};
    std::optional<std::string> folder = workspace();
    std::string request = "req-none";
    BuiltinCall builtin{unused, "s", skill, arguments, folder, request, false};
    confinement::set_namespaces_for_testing(mode);
    // A first start builds the profile, which takes long on a loaded machine.
    auto answer = run_pptx_preview_export_within(builtin, 600);
    confinement::set_namespaces_for_testing(std::nullopt);
    if (mode) {
      ASSERT_FALSE(answer.ok()) << answer.value();
      EXPECT_TRUE(answer.error().starts_with("Preview export cannot run on this computer")) << answer.error();
      EXPECT_FALSE(fs::exists(root() / "exports" / "linked.pdf"));
    } else {
      ASSERT_TRUE(answer.ok()) << answer.error();
      auto sizes = support::pdf_image_sizes(root() / "exports" / "linked.pdf");
      ASSERT_TRUE(sizes) << answer.value();
      for (std::pair<int, int> refused : {std::pair{37, 23}, std::pair{19, 11}}) {
        EXPECT_EQ(std::find(sizes->begin(), sizes->end(), refused), sizes->end())
            << refused.first << "x" << refused.second;
      }
    }
    EXPECT_TRUE(server.requests().empty()) << server.requests().front();
    fs::remove(root() / "exports" / "linked.pdf");
  }
}

TEST_F(PreviewTest, NoConverterOnThePathIsReported) {
  put_on_path(dir.path() / "empty-bin", true);
  auto answer = call("pptx_preview_export", json{{"inputPath", "report.final.pptx"}, {"outputDir", "exports"}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(),
            "LibreOffice command-line tool soffice/libreoffice was not detected, so preview export cannot run.");
}

}  // namespace
