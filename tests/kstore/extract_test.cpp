/*
 * Checks how text is drawn from files on disk: the content is sniffed first, the extension settles
 * what the bytes leave open, and the file then goes to the plain-text, OpenXML, PDF or textutil
 * route. PDF text comes from a built-in reader run as its own program, with pdftotext behind it,
 * and an ExtractBudget limits characters, pages and time. Temporary folders hold the inputs, and
 * ProgramPath puts shell stubs in place of the converters and records their arguments. Several
 * tests change process-wide settings through the for_testing setters and put them back before the
 * next case or test.
 */
#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "knowledge/extract_shared.h"
#include "knowledge/file_extract.h"
#include "knowledge/openxml_text.h"
#include "knowledge/pdf_text.h"
#include "kstore/kstore_support.h"
#include "platform/text.h"
#include "sandbox/confinement.h"
#include "support/pdf_pages.h"
#include "support/process_peaks.h"
#include "support/temp_dir.h"

namespace kstore_test {
namespace {

using file_extract::FileKind;
using namespace std::chrono_literals;

std::string repeat(char c, size_t n) { return std::string(n, c); }

/// `size` bytes that are not valid UTF-8 (a lone 0xE9), with `controls`
/// control bytes and otherwise plain letters.
std::string latin1_sample(size_t size, size_t controls) {
  // The size must be at least controls + 1, because byte 0 is the 0xE9 and the control bytes fill
  // positions 1 to controls. 0xE9 opens a three-byte UTF-8 sequence, and neither a letter nor 0x01
  // can continue it, so the result is invalid UTF-8 at any size.
  std::string bytes(size, 'a');
  bytes[0] = '\xE9';
  for (size_t i = 0; i < controls; ++i) bytes[1 + i] = '\x01';
  return bytes;
}

// Expected order of decisions: known header bytes, then valid UTF-8, then a tolerance for control
// bytes in legacy 8-bit text. A header counts only when complete, so "%PD" is text and seven of
// the eight OLE bytes are Other.
TEST(Sniff, KindsByHeaderThenContent) {
  struct Case {
    std::string content;
    FileKind kind;
  };
  // The samples that are not UTF-8 fit a limit of fewer than size / 20 control bytes in whole
  // numbers. For 4096 bytes that is 204, so 203 pass and 204 fail; for 19 bytes it is 0, so even
  // none is too many, while 20 bytes allow none. The last row has one control byte in 41, within
  // that limit, and is still Other because that byte is a NUL.
  const Case cases[] = {
      {"", FileKind::Text},
      {"%PD", FileKind::Text},
      {"%PDF", FileKind::Pdf},
      {std::string("PK\x03\x04", 4), FileKind::Zip},
      {std::string("PK\x05\x06", 4), FileKind::Zip},
      {std::string("PK\x07\x08", 4), FileKind::Zip},
      {std::string("PK\x01\x02", 4), FileKind::Text},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), FileKind::Ole},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A", 7), FileKind::Other},
      {std::string("a\0b", 3), FileKind::Text},  // valid UTF-8 wins over the NUL
      {latin1_sample(19, 0), FileKind::Other},   // too short a sample for any control allowance
      {latin1_sample(20, 0), FileKind::Text},
      {latin1_sample(4096, 203), FileKind::Text},
      {latin1_sample(4096, 204), FileKind::Other},
      {latin1_sample(5000, 203) + repeat('\x01', 500), FileKind::Text},  // only the first 4096 bytes count
      {latin1_sample(40, 0) + std::string(1, '\0'), FileKind::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_extract::sniff(c.content), c.kind) << "size " << c.content.size();
  }
}

// The extension comes back without its dot, and a trailing slash does not hide the name before it.
// A leading dot starts a hidden name rather than an extension, a final dot leaves nothing after
// it, and an extension that is not valid UTF-8 counts as none.
TEST(Extension, LastDotOfTheFinalNameLowerCased) {
  const std::pair<std::string, std::string> cases[] = {
      {"/d/Report.PDF", "pdf"},   {"x.DOCX", "docx"},         {"archive.tar.gz", "gz"},
      {".env", ""},               {"README", ""},             {"/d/..", ""},
      {"/", ""},                  {"/d/name.TXT/", "txt"},    {"notes.", ""},
      {"Daten.ÄRGER", "ärger"},   {"x.\xC4\xB0", "i\xCC\x87"},  // full lower-casing of U+0130
      {"bad.\xFF\xFE", ""},
  };
  for (const auto& [path, extension] : cases) EXPECT_EQ(file_extract::extension_of(path), extension) << path;
}

// Lines are trimmed at both ends, blank ones dropped, and the rest joined by single newlines with
// none at the end. Inner runs of spaces survive, as in "two  words". Trimming covers Unicode
// blanks too: the last row has U+3000 on both sides.
TEST(CleanLines, KeepsTrimmedNonBlankLines) {
  const std::pair<std::string, std::string> cases[] = {
      {"  one \r\n\r\n\ttwo  words\t\n \n three", "one\ntwo  words\nthree"},
      {" \t\r\n\n  \n", ""},
      {"", ""},
      {"a\rb\n", "a\rb"},  // a carriage return inside a line stays
      {"\xE3\x80\x80wide\xE3\x80\x80", "wide"},
  };
  for (const auto& [input, output] : cases) EXPECT_EQ(file_extract::clean_lines(input), output) << input;
}

TEST(CleanLines, ATextIsBlankExactlyWhenItsCleanLinesAreEmpty) {
  // is_blank_text reads the lines without making the cleaned copy.
  const std::string cases[] = {"",        " \t\r\n\n  \n", "\r",         "\r\r\n",   "\xE3\x80\x80\n\xE3\x80\x80",
                               "a",       " \n x",          "\n\n\ta\n",  "a\rb\n",    "\xFF",
                               "\r\nb\r", "\xC2\xA0",        " \xC2\xA0z"};
  // The two functions must agree on odd blanks such as lone carriage returns, U+3000 and U+00A0,
  // and on the invalid byte 0xFF. If they drifted apart, a text judged not blank could still clean
  // down to nothing.
  for (const std::string& text : cases) {
    EXPECT_EQ(file_extract::is_blank_text(text), file_extract::clean_lines(text).empty()) << text;
  }
}

TEST(SafeFileName, KeepsLettersOfAnyScriptDigitsAndThreeMarks) {
  // Other characters become underscores one for one, then underscores at the ends go, then the
  // name is cut to 120 characters; "///" ends up with nothing and takes the fallback "file". The
  // last row proves the order: "_" + 119 b + " c" loses its first underscore, and the cut then
  // keeps the 119 b and the underscore made from the space. Cutting first would have left the 119
  // b alone.
  const std::pair<std::string, std::string> cases[] = {
      {"__报告 (1).pdf__", "报告__1_.pdf"},
      {"///", "file"},
      {repeat('a', 200), repeat('a', 120)},
      {"..", ".."},
      {"a-b.c_d", "a-b.c_d"},
      {"Café №5", "Café__5"},  // "№" is a symbol, not a letter
      {"٣x", "٣x"},            // Arabic-Indic digit
      {"_" + repeat('b', 119) + " c", repeat('b', 119) + "_"},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(file_extract::safe_file_name(name, "file"), safe) << name;
}

// ---- the entry and its routes -------------------------------------------

class Extract : public ::testing::Test {
 protected:
  // Calls the entry without a character limit, so the tests built on it see the whole text. The
  // is_zh flag picks the language of the error messages.
  Result<std::string> extract(const fs::path& path, bool is_zh = false) {
    return file_extract::extract_file_text(path, is_zh);
  }
  TempDir dir_;
};

class ExtractWithoutConverters : public Extract {
 protected:
  // As a member it is in place before the test body starts and lasts until the fixture is
  // destroyed, so textutil and pdftotext cannot be found during these tests, whatever the machine
  // has installed.
  ProgramPath programs_{false};
};

// Text is returned byte for byte: the byte order mark, the carriage returns and the NUL must all
// come back. The .pdf and .rtf names do not matter here because the content is valid UTF-8, so
// even RTF markup is handed over as it stands.
TEST_F(ExtractWithoutConverters, ContentDecidesBeforeTheName) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"empty.txt", ""},
      {"short.bin", "%PD"},
      {"plain.pdf", "not really a pdf\n"},
      {"letter.rtf", "{\\rtf1\\ansi Hello}"},
      {"nul.dat", std::string("a\0b\r\n", 5)},
      {"bom.md", "\xEF\xBB\xBFtitle\r\n"},
  };
  for (const auto& c : cases) {
    auto text = extract(dir_.write(c.name, c.content));
    ASSERT_TRUE(text.ok()) << c.name << ": " << text.error();
    EXPECT_EQ(*text, c.content) << c.name;
  }
}

// legacy.txt and binary.txt reach the same message by different ways: 30 bytes without control
// bytes sniff as text and then fail strict UTF-8 decoding, while ten control bytes make the sample
// Other and the .txt name sends it to the text reader. Without a name to go by, the message has an
// empty place after the dot.
TEST_F(ExtractWithoutConverters, MessagesOfContentThatIsNotText) {
  struct Case {
    const char* name;
    std::string content;
    bool is_zh;
    std::string message;
  };
  const Case cases[] = {
      {"legacy.txt", latin1_sample(30, 0), false,
       "Failed to read text file: stream did not contain valid UTF-8"},
      {"binary.txt", latin1_sample(30, 10), false,
       "Failed to read text file: stream did not contain valid UTF-8"},
      {"binary.xyz", latin1_sample(30, 10), false,
       "Cannot parse .xyz files directly yet. Convert it to txt, md, docx, pptx, or xlsx first."},
      {"noext", latin1_sample(19, 0), false,
       "Cannot parse . files directly yet. Convert it to txt, md, docx, pptx, or xlsx first."},
      {"binary.rtf", latin1_sample(30, 10), false, "Failed to read RTF file: stream did not contain valid UTF-8"},
      {"old.doc", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "rest", true,
       "这是旧版 Office/OLE 文档，当前需要系统 textutil 或后续 LibreOffice sidecar 才能解析。"},
  };
  for (const auto& c : cases) {
    auto text = extract(dir_.write(c.name, c.content), c.is_zh);
    ASSERT_FALSE(text.ok()) << c.name;
    EXPECT_EQ(text.error(), c.message) << c.name;
  }
}

// Only the prefix is translated; the system's own words and error number follow it unchanged in
// either language.
TEST_F(ExtractWithoutConverters, AMissingFileNamesTheReadError) {
  auto text = extract(dir_.path() / "gone.txt", true);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "读取文件失败: No such file or directory (os error 2)");
}

// The entry word/document.xml alone does not make a Word document: the extension has to name a
// supported format. A .docm with the very same part is therefore refused like a plain archive.
TEST_F(ExtractWithoutConverters, ZipArchivesThatAreNoOfficeDocumentAreRefused) {
  const std::string message =
      "This file is a ZIP archive, but not a currently supported Word, PowerPoint, or Excel document.";
  for (const char* name : {"bundle.zip", "macro.docm", "noext"}) {
    auto text = extract(dir_.write_zip(name, {{"word/document.xml", "<w:t>inside</w:t>"}}));
    ASSERT_FALSE(text.ok()) << name;
    EXPECT_EQ(text.error(), message) << name;
  }
}

// The same four kinds of content that are refused without converters succeed once textutil exists.
// The stub answers them all alike, so the loop tests the routing and not the conversion.
TEST_F(Extract, TheConverterTakesLegacyAndUnknownContent) {
  ProgramPath programs(false);
  programs.add("textutil", "printf 'converted \\377 text'");
  const std::pair<const char*, std::string> cases[] = {
      {"old.doc", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)},
      {"binary.rtf", latin1_sample(30, 10)},
      {"binary.xyz", latin1_sample(30, 10)},
      {"bundle.zip", ""},
  };
  for (const auto& [name, content] : cases) {
    // An archive has to be built by write_zip, so the content column is not used for bundle.zip.
    fs::path file = std::string(name) == "bundle.zip" ? dir_.write_zip(name, {{"a.txt", "a"}}) : dir_.write(name, content);
    auto text = extract(file);
    ASSERT_TRUE(text.ok()) << name << ": " << text.error();
    EXPECT_EQ(*text, "converted \xEF\xBF\xBD text") << name;  // invalid output bytes replaced
  }
  // The recorded arguments of successive runs lie in one flat list, so the first four belong to
  // the first case, old.doc. The path is the last argument and the text is expected on standard
  // output.
  auto calls = programs.recorded("textutil");
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ((std::vector<std::string>(calls.begin(), calls.begin() + 4)),
            (std::vector<std::string>{"-convert", "txt", "-stdout", (dir_.path() / "old.doc").string()}));
}

// The exit code decides: "partial" was printed, but exit 3 makes the conversion count as not done.
// The caller then reports the same message as with no converter at all, and the stub's "broken"
// does not reach the user.
TEST_F(Extract, AConverterThatFailsGivesNothingEvenWithOutput) {
  ProgramPath programs(false);
  programs.add("textutil", "echo 'partial'; echo 'broken' >&2; exit 3");
  EXPECT_FALSE(file_extract::convert_with_textutil(dir_.write("a.doc", "x")).has_value());
  auto text = extract(dir_.write("old.doc", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(),
            "This is a legacy Office/OLE document. It currently requires system textutil or future LibreOffice "
            "sidecar support to parse.");
}

// ---- PDF --------------------------------------------------------------------

TEST(PdfText, TheBuiltInTextWinsAndPdftotextNeverRuns) {
  ProgramPath programs(false);
  programs.add("pdftotext", "echo 'stand-in'");
  auto text = file_extract::extract_file_text(fixture("two_pages.pdf"), false);
  ASSERT_TRUE(text.ok()) << text.error();
  size_t first = text->find("Quarterly report first page");
  size_t second = text->find("Closing notes second page");
  EXPECT_NE(first, std::string::npos) << *text;
  EXPECT_NE(second, std::string::npos) << *text;
  EXPECT_LT(first, second);
  EXPECT_TRUE(programs.recorded("pdftotext").empty());
}

TEST(PdfText, ABlankPageFallsBackToPdftotext) {
  {
    // Two scopes keep the program paths apart. With the real pdftotext the message says that no
    // searchable text was found; in the second scope no pdftotext can be found, and the message
    // speaks of the built-in parser alone.
    ProgramPath real(true);  // the real pdftotext: it runs and finds nothing either
    // The converter is handed the path as given: with a ".." and through a
    // linked folder, the document is still the one it opens.
    support::TempDir scratch("pdf-link", support::Under::OutsideTmp);
    const fs::path linked = scratch.path() / "linked";
    fs::create_directory_symlink(fs::canonical(fixture("blank_page.pdf")).parent_path(), linked);
    for (const fs::path& path : {fixture("blank_page.pdf"), linked / "blank_page.pdf"}) {
      SCOPED_TRACE(path.string());
      auto text = file_extract::extract_pdf_text(path, false);
      ASSERT_FALSE(text.ok());
      EXPECT_EQ(text.error(), "No searchable text was extracted from the PDF. It may be scanned and need OCR support.");
    }
  }
  {
    ProgramPath none(false);
    auto text = file_extract::extract_pdf_text(fixture("blank_page.pdf"), true);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(),
              "内置 PDF 解析没有抽取到文本。这个 PDF 可能是扫描件或结构较复杂，后续需要 OCR 解析支持。");
  }
}

// The "%PDF" header is enough to route the file to the PDF reader, whose failure is only a logged
// warning. What the caller sees is decided by pdftotext: its error in the first scope, its text in
// the second.
TEST(PdfText, ABuiltInFailureIsLoggedAndPdftotextDecides) {
  TempDir dir;
  fs::path broken = dir.write("broken.pdf", "%PDF-1.4\nthis is no object\n");
  {
    ProgramPath real(true);
    testing::internal::CaptureStderr();
    auto text = file_extract::extract_file_text(broken, false);
    std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(text.ok());
    EXPECT_FALSE(text.error().empty());  // pdftotext's own complaint, trimmed
    EXPECT_EQ(text.error(), text::trim(text.error()));
    EXPECT_NE(logged.find("[KR::knowledge WARN] built-in PDF parser failed: PDF error: "), std::string::npos)
        << logged;
  }
  {
    // A reader that copes where the built-in one gave up: its text is the answer.
    ProgramPath programs(false);
    programs.add("pdftotext", "printf 'recovered text'");
    auto text = file_extract::extract_pdf_text(broken, false);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(text->text, "recovered text");
    EXPECT_FALSE(text->stopped_early);
    // The fallback reads no more pages than the built-in reader would have.
    EXPECT_EQ(programs.recorded("pdftotext"), (std::vector<std::string>{"-l", "5000", broken.string(), "-"}));
  }
}

// The reason is chosen in this order: a time-out, then the words on standard error, then the exit
// code or signal. That is why "working" is ignored when the stub sleeps past the limit, while
// "Syntax Error: no xref" replaces the bare exit code.
TEST(PdfText, APdftotextFailureWithoutWordsStillSaysWhy) {
  TempDir dir;
  fs::path broken = dir.write("broken.pdf", "%PDF-1.4\nthis is no object\n");
  struct Case {
    const char* body;
    bool is_zh;
    const char* message;
  };
  const Case cases[] = {
      {"exit 3", false, "PDF text extraction failed: pdftotext ended abnormally (exit code 3) without giving a reason"},
      {"kill -9 $$", true, "PDF 文本抽取失败：pdftotext 异常结束（signal 9），没有给出原因"},
      {"echo 'Syntax Error: no xref' >&2; exit 1", false, "Syntax Error: no xref"},
      // Words on standard error do not explain a time-out; the time-out does.
      {"echo 'working' >&2; sleep 30", false, "PDF text extraction failed: pdftotext did not finish within 1 seconds"},
  };
  // One second instead of the normal time-out keeps the sleeping case short. The setting applies
  // to the whole process, so it is cleared after the loop.
  file_extract::set_pdftotext_timeout_for_testing(std::chrono::seconds(1));
  for (const auto& c : cases) {
    ProgramPath programs(false);
    programs.add("pdftotext", c.body);
    testing::internal::CaptureStderr();
    auto text = file_extract::extract_pdf_text(broken, c.is_zh);
    // The warning about the built-in reader is expected here and thrown away. The capture still
    // has to be ended in each round, since googletest allows only one capture of standard error at
    // a time.
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(text.ok()) << c.body;
    EXPECT_EQ(text.error(), c.message) << c.body;
  }
  file_extract::set_pdftotext_timeout_for_testing(std::nullopt);
}

// Many pages drawing one shared content stream: a file of a few hundred
// kilobytes whose pages, read whole, give tens of megabytes of text.
std::string page_line(int page_marker) {
  return "Ledger line for the quarterly harbour account " + std::to_string(page_marker) +
         " with its figures and notes set out in full for review";
}

// The pages share one content stream, so the file grows little with the page count while the text
// grows by the full page each time.
fs::path many_page_pdf(const TempDir& dir, const std::string& name, int pages, int lines_per_page) {
  return dir.write(name, support::shared_content_pdf(pages, support::text_content_stream(page_line(7), lines_per_page)));
}

TEST(PdfBudget, TheCharactersKeptEndTheReadingAfterThePageThatPassesThem) {
  TempDir dir;
  // 94 lines of about 110 characters: each page holds some 10,000.
  fs::path pdf = many_page_pdf(dir, "ledger.pdf", 3000, 94);
  struct Case {
    size_t max_chars;
    int pages_read;
  };
  // The limit is checked after a whole page, so the page that passes it is kept. With some 10,000
  // characters a page, 12001 is passed on page 2, 5000 on page 1 and 25000 on page 3, which is
  // also why the text must be longer than the limit.
  const Case cases[] = {{12001, 2}, {5000, 1}, {25000, 3}};
  for (const auto& c : cases) {
    file_extract::ExtractBudget budget;
    budget.max_chars = c.max_chars;
    auto read = file_extract::builtin_pdf_text(pdf, budget);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->total, 3000);
    EXPECT_EQ(read->read, c.pages_read) << c.max_chars;
    EXPECT_EQ(read->stop, file_extract::ExtractStop::Chars);
    EXPECT_GT(text::char_count(read->text), c.max_chars);
  }
  // A caller keeping 12,000 characters gets more than that, and no flag:
  // the length alone says the text was cut.
  auto kept = file_extract::extract_file_text_within(pdf, false, {12001, file_extract::kMaxPdfPages, 20s});
  ASSERT_TRUE(kept.ok()) << kept.error();
  // Unlike the page cap and the time budget, a stop for characters does not set stopped_early. The
  // upper bound of 40,000 bytes holds because two pages come to about 20,000.
  EXPECT_FALSE(kept->stopped_early);
  EXPECT_GT(text::char_count(kept->text), 12000u);
  EXPECT_LT(kept->text.size(), 40000u);
}

// Each bound is checked twice: builtin_pdf_text must report the right page count and reason, then
// extract_pdf_text must turn that into the flags and the warning. A null logged column stands for
// a full reading, with no flag and no warning.
TEST(PdfBudget, ThePageCapAndTheTimeBudgetKeepThePagesReadAndSaySo) {
  TempDir dir;
  fs::path pdf = many_page_pdf(dir, "short.pdf", 12, 3);
  struct Case {
    const char* name;
    int max_pages;
    std::chrono::milliseconds time;
    int pages_read;
    file_extract::ExtractStop stop;
    const char* logged;
  };
  const Case cases[] = {
      {"no bound met", 5000, 60s, 12, file_extract::ExtractStop::End, nullptr},
      {"page cap", 5, 60s, 5, file_extract::ExtractStop::Pages, "stopped at page 5 of 12: the cap of 5 pages"},
      // A spent budget still reads the first page: some text beats none.
      {"time budget", 5000, 0ms, 1, file_extract::ExtractStop::Time,
       "stopped at page 1 of 12: the time budget of 0 ms was spent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const file_extract::ExtractBudget budget{file_extract::kAllText, c.max_pages, c.time};
    auto read = file_extract::builtin_pdf_text(pdf, budget);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->read, c.pages_read);
    EXPECT_EQ(read->stop, c.stop);

    // The capture starts only now, so the log holds the output of the extract_pdf_text call and
    // nothing from the direct reading above.
    testing::internal::CaptureStderr();
    auto extracted = file_extract::extract_pdf_text(pdf, false, budget);
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(extracted.ok()) << extracted.error();
    // Each page draws the stream's three lines: the text is the pages read.
    size_t lines = 0;
    // After a match the search goes on one character further, and it ends when find gives npos.
    // The cap of 5 pages gives 15 lines, the spent time budget 3, and the full reading 36.
    for (size_t at = 0; (at = extracted->text.find(page_line(7), at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, static_cast<size_t>(3 * c.pages_read));
    EXPECT_EQ(extracted->stopped_early, c.logged != nullptr);
    if (extracted->stopped_early) {
      EXPECT_EQ(extracted->stop, c.stop);
      EXPECT_EQ(extracted->pages_read, c.pages_read);
      EXPECT_EQ(extracted->pages_total, 12);
    }
    if (c.logged == nullptr) {
      EXPECT_EQ(logged.find("stopped at page"), std::string::npos) << logged;
    } else {
      EXPECT_NE(logged.find("[KR::knowledge WARN] PDF text of " + pdf.string()), std::string::npos) << logged;
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
  }
}

TEST(PdfBudget, TheFallbackGetsTheSameBounds) {
  TempDir dir;
  // Pages without text: the built-in reader finds nothing and pdftotext decides.
  fs::path blank = dir.write("blank.pdf", support::shared_content_pdf(6, "0 0 m 10 10 l S\n"));
  {
    ProgramPath programs(false);
    programs.add("pdftotext", "printf 'page text'");
    auto text = file_extract::extract_pdf_text(blank, false, {file_extract::kAllText, 4, 60s});
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(text->text, "page text");
    EXPECT_TRUE(text->stopped_early) << "six pages, four read";
    // The page cap travels as the value of -l. pdftotext does not say that it left pages out, so
    // the flag has to come from comparing the cap of 4 with the document's 6 pages.
    EXPECT_EQ(programs.recorded("pdftotext"), (std::vector<std::string>{"-l", "4", blank.string(), "-"}));
  }
  {
    // Its output is kept only as far as the caller's characters reach.
    ProgramPath programs(false);
    programs.add("pdftotext", "head -c 100000 /dev/zero | tr '\\0' 'x'");
    auto text = file_extract::extract_pdf_text(blank, false, {10, 5000, 60s});
    ASSERT_TRUE(text.ok()) << text.error();
    // The limit for the program's output is in bytes, not characters. 44 is 4 × (10 + 1): four
    // bytes, the longest UTF-8 character, for the 10 characters asked for and one more. With that
    // extra one the caller can see by the length that text was cut, so no flag is set.
    EXPECT_EQ(text->text, std::string(44, 'x'));
    EXPECT_FALSE(text->stopped_early);
  }
  {
    // Its time-out is the budget's when that is shorter.
    ProgramPath programs(false);
    programs.add("pdftotext", "sleep 30");
    auto text = file_extract::extract_pdf_text(blank, false, {file_extract::kAllText, 5000, 1s});
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "PDF text extraction failed: pdftotext did not finish within 1 seconds");
  }
}

// ---- The reader program ------------------------------------------------------

/// One page of 5,000 overlapping lines: minutes of layout and hundreds of
/// megabytes when left to run, from a file of 66 KB.
fs::path costly_page_pdf(const TempDir& dir) {
  // The second list gives, for each page, the index of the stream it draws, so {0} makes a single
  // page from the only stream.
  return dir.write("costly.pdf", support::pages_pdf({support::overlapping_lines_stream(5000)}, {0}, true));
}

TEST(PdfReader, OneCostlyPageEndsAtItsBudgetWithBoundedMemory) {
  TempDir dir;
  const fs::path costly = costly_page_pdf(dir);
  struct Case {
    const char* name;
    bool confined;
    std::optional<uint64_t> memory;
    std::chrono::milliseconds budget;
    std::chrono::milliseconds ends_within;
    const char* message;
  };
  // Each case makes one bound the first to be met. The memory case has 60 s to spend but must end
  // within 30 s, so only the 128 MB can have stopped it. The time cases leave the memory at its
  // default and allow, beyond the 1 s budget, the reader's grace period and 15 s for a slow
  // machine.
  const Case cases[] = {
      {"memory bound", true, 128ULL << 20, 60s, 30s,
       "PDF text extraction failed: no text was read within the memory limit of 128 MB"},
      {"time budget, confined", true, std::nullopt, 1s, 1s + file_extract::kPdfReaderGrace + 15s,
       "PDF text extraction failed: no text was read within 1 seconds"},
      // Where the kernel cannot confine, the reader still bounds itself.
      {"time budget, unconfined", false, std::nullopt, 1s, 1s + file_extract::kPdfReaderGrace + 15s,
       "PDF text extraction failed: no text was read within 1 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramPath programs(false);
    programs.add("pdftotext", "echo 'laid out again'");
    if (!c.confined) confinement::set_abi_for_testing(0);
    file_extract::set_pdf_reader_memory_for_testing(c.memory);
    // The watcher looks for processes by the reader's name, so it has to run before the extraction
    // starts and be stopped before its figures are read.
    support::ProcessPeaks peaks(file_extract::kPdfReaderName);
    const auto started = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    auto text = file_extract::extract_pdf_text(costly, false, {file_extract::kAllText, file_extract::kMaxPdfPages, c.budget});
    const std::string logged = testing::internal::GetCapturedStderr();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    peaks.stop();
    // Both overrides are undone before the first ASSERT, which would leave the test at once and
    // carry them into later tests.
    file_extract::set_pdf_reader_memory_for_testing(std::nullopt);
    confinement::set_abi_for_testing(-1);

    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), c.message);
    EXPECT_LT(elapsed, c.ends_within);
    const uint64_t bound = c.memory.value_or(file_extract::kPdfReaderMemoryBytes);
    // Without this the two bounds below could pass merely because no reader process was ever
    // observed.
    ASSERT_GT(peaks.seen(), 0);
    EXPECT_LE(peaks.address_space(), bound);
    EXPECT_LT(peaks.resident(), bound);
    EXPECT_NE(logged.find("stopped at page 0 of 1"), std::string::npos) << logged;
    // pdftotext would lay the same page out again.
    EXPECT_TRUE(programs.recorded("pdftotext").empty());
  }
}

// The page list {0, 0, 1} puts two light pages of three lines before the costly one. The reader
// must hand over finished pages as it goes: when the budget ends on page 3, the 6 lines of pages 1
// and 2 are still there. Some text makes the result a success with a flag, whereas the same page
// standing alone gives an error.
TEST(PdfReader, ACostlyPageAfterOthersKeepsThePagesReadAndSaysWhere) {
  TempDir dir;
  const fs::path pdf = dir.write(
      "report.pdf", support::pages_pdf({support::text_content_stream(page_line(7), 3),
                                        support::overlapping_lines_stream(5000)},
                                       {0, 0, 1}, true));
  testing::internal::CaptureStderr();
  // Time enough for the two light pages on a loaded machine.
  auto extracted = file_extract::extract_pdf_text(pdf, false, {file_extract::kAllText, file_extract::kMaxPdfPages, 2s});
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(extracted.ok()) << extracted.error();
  size_t lines = 0;
  for (size_t at = 0; (at = extracted->text.find(page_line(7), at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 6u);
  EXPECT_TRUE(extracted->stopped_early);
  EXPECT_EQ(extracted->stop, file_extract::ExtractStop::Time);
  EXPECT_EQ(extracted->pages_read, 2);
  EXPECT_EQ(extracted->pages_total, 3);
  EXPECT_NE(logged.find("stopped at page 2 of 3: the time budget of 2000 ms was spent; the text so far is kept"),
            std::string::npos)
      << logged;
}

// A reader that ends other than by its bounds: what it wrote is not trusted
// as the document's text, and pdftotext decides; one that ran out of memory
// keeps the pages it finished, and a finished one its text.
TEST(PdfReader, HowTheReaderEndedDecidesWhatIsKept) {
  struct Case {
    const char* name;
    const char* body;  // the stand-in reader's shell body; nullptr: no reader at all
    const char* text;  // the answer's text
    const char* logged;
  };
  // The stubs speak the reader's protocol: "pages N", then for each page "page L" followed by
  // exactly L bytes, and "stop end" at the close. In the row that is not UTF-8, "page 3" covers a,
  // 0xFF and b, the next header follows at once, and the pages are joined by a newline. The silent
  // row shows that exit code 0 is not enough without that output. The segfault and the
  // out-of-memory rows write the same page, yet only the latter keeps it.
  const Case cases[] = {
      {"missing", nullptr, "pdftotext text",
       "built-in PDF parser failed: IO error: the PDF reader "},
      {"not a PDF", "echo 'PDF error: the document is encrypted' >&2; exit 1", "pdftotext text",
       "built-in PDF parser failed: PDF error: the document is encrypted"},
      {"crashed after a page", "printf 'pages 2\\npage 5\\nhello'; kill -SEGV $$", "pdftotext text",
       "built-in PDF parser failed: PDF error: the reader ended abnormally (signal 11)"},
      {"out of shape", "printf 'pages 1\\nsomething else\\n'", "pdftotext text",
       "built-in PDF parser failed: PDF error: the reader wrote what it never writes"},
      {"silent", "exit 0", "pdftotext text", "built-in PDF parser failed: PDF error: the reader ended abnormally (exit code 0)"},
      // Not what poppler writes, but mended rather than passed on.
      {"a page not UTF-8", "printf 'pages 2\\npage 3\\na\\377bpage 1\\ncstop end\\n'", "a\xEF\xBF\xBD" "b\nc", ""},
      {"out of memory after a page", "printf 'pages 2\\npage 5\\nhello'; echo 'Out of memory' >&2; kill -ABRT $$",
       "hello", "stopped at page 1 of 2: page 2 needed more than 1024 MB of memory; the text so far is kept"},
  };
  TempDir dir;
  const fs::path pdf = dir.write("any.pdf", "%PDF-1.4\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramPath programs(false);
    programs.add("pdftotext", "printf 'pdftotext text'");
    // Each case gets its own folder because the file name itself is fixed. For the missing case
    // nothing is created there, so starting the reader fails.
    const fs::path reader = dir.path() / c.name / file_extract::kPdfReaderName;
    if (c.body != nullptr) {
      fs::create_directories(reader.parent_path());
      // The stream is a temporary and closes at the end of this statement, so the script is
      // completely written, and no longer open for writing, before it is run.
      std::ofstream(reader) << "#!/bin/sh\n" << c.body << "\n";
      fs::permissions(reader, fs::perms::owner_all);
    }
    file_extract::set_pdf_reader_for_testing(reader);
    testing::internal::CaptureStderr();
    auto extracted = file_extract::extract_pdf_text(pdf, false);
    const std::string logged = testing::internal::GetCapturedStderr();
    // The normal reader is restored before the assertions, so a failing case cannot leave the stub
    // in place for later tests.
    file_extract::set_pdf_reader_for_testing(std::nullopt);
    ASSERT_TRUE(extracted.ok()) << extracted.error();
    EXPECT_EQ(extracted->text, c.text);
    EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
  }
}

// ---- OpenXML ----------------------------------------------------------------

TEST(XmlToText, StripsTagsAndReplacesEntitiesOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"<w:p><w:t>One</w:t></w:p><w:p><w:t>Two</w:t></w:p>", "  One    Two  "},
      {"a &amp;lt; b", "a &lt; b"},
      {"it&#39;s &quot;x&quot; &apos;y&apos; &gt;&lt;", "it s \"x\" 'y' ><"},
      {"a & <b>c</b>; d", "a   d"},  // a bare "&" swallows up to the next ";"
      {"x > y", "x  y"},
      {"<t a=\"1>2\">v</t>", " 2\"v "},
      {"<!-- note --><?xml version=\"1.0\"?>z", "  z"},
      {"open &amp", "open "},
      {"<a &amp; b>c", " c"},
  };
  for (const auto& [xml, text] : cases) EXPECT_EQ(file_extract::xml_to_text(xml), text) << xml;
}

class OpenXml : public ExtractWithoutConverters {};

// Stray parts such as styles and relations must not leak into the text, and the upper-case
// extension must still select the Word parts.
TEST_F(OpenXml, AWordDocumentGivesItsBodyAndNotes) {
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<w:document><w:body><w:p><w:r><w:t>Fish &amp; chips</w:t></w:r></w:p>"
      "<w:p><w:r><w:t>Second paragraph</w:t></w:r></w:p></w:body></w:document>";
  fs::path file = dir_.write_zip("Letter.DOCX", {{"[Content_Types].xml", "<Types>ignored</Types>"},
                                                {"word/_rels/document.xml.rels", "<r>ignored</r>"},
                                                {"word/document.xml", body},
                                                {"word/footnotes.xml", "<f><w:t>A footnote</w:t></f>"},
                                                {"word/endnotes.xml", "<e/>"},
                                                {"word/styles.xml", "<s>styles</s>"}});
  auto text = extract(file);
  ASSERT_TRUE(text.ok()) << text.error();
  // The six spaces are the six tags between the two paragraphs, three closing and three opening.
  // Each chosen part ends with a blank line, even one without text: the last two newlines belong
  // to the endnotes.
  EXPECT_EQ(*text, "Fish & chips      Second paragraph\n\nA footnote\n\n\n\n");
}

// Slide 2 is stored first and so comes first; nothing is sorted by number. Part names are matched
// with regard to case, which leaves out ppt/Slides/slide3.xml, and the relations file under
// ppt/slides does not count as a slide.
TEST_F(OpenXml, PartsComeInTheArchiveOrder) {
  fs::path deck = dir_.write_zip("deck.pptx", {{"ppt/slides/slide2.xml", "<a:t>Second slide</a:t>"},
                                              {"ppt/slides/slide1.xml", "<a:t>First slide</a:t>"},
                                              {"ppt/notesSlides/notesSlide1.xml", "<a:t>Speaker note</a:t>"},
                                              {"ppt/Slides/slide3.xml", "<a:t>wrong case</a:t>"},
                                              {"ppt/slides/_rels/slide1.xml.rels", "<r>rel</r>"}});
  auto slides = extract(deck);
  ASSERT_TRUE(slides.ok()) << slides.error();
  EXPECT_EQ(*slides, "Second slide\n\nFirst slide\n\nSpeaker note\n\n");

  fs::path book = dir_.write_zip("book.xlsx", {{"xl/worksheets/sheet1.xml", "<c t=\"s\"><v>0</v></c><c><v>42</v></c>"},
                                              {"xl/sharedStrings.xml", "<si><t>Revenue</t></si>"}});
  auto cells = extract(book);
  ASSERT_TRUE(cells.ok()) << cells.error();
  // Cell values are taken as written: the 0 is an index into the shared strings and is not
  // resolved, while "Revenue" appears through its own part.
  EXPECT_EQ(*cells, "0    42\n\nRevenue\n\n");
}

// The extension alone chooses which parts are looked for, so a workbook renamed to .docx has none
// of them. That is an error and not an empty success.
TEST_F(OpenXml, APackageWithoutTextParts) {
  fs::path workbook = dir_.write_zip("renamed.docx", {{"xl/sharedStrings.xml", "<t>cells</t>"}});
  auto text = extract(workbook);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "docx document did not yield searchable text.");
}

// The sample is Other to the sniffer, so the .docx name picks the OpenXML reader, which then finds
// no archive. The reader's error appears both in the message and, with the path, in the log.
TEST_F(OpenXml, AnUnreadablePackageIsLoggedAndNamesTheReaderError) {
  fs::path not_zip = dir_.write("fake.docx", latin1_sample(64, 10));
  testing::internal::CaptureStderr();
  auto text = extract(not_zip);
  std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(),
            "The file extension is .docx, but it is not a parseable standard Office OpenXML document: invalid Zip "
            "archive: Could not find EOCD");
  EXPECT_NE(logged.find("[KR::knowledge WARN] OpenXML parse failed for " + not_zip.string() +
                        ": invalid Zip archive: Could not find EOCD"),
            std::string::npos)
      << logged;
}

// read_openxml_parts is called directly here and in the tests below, to see the reader's own error
// without the wording that the outer entry puts around it.
TEST_F(OpenXml, OneEncryptedEntryAnywhereSpoilsThePackage) {
  fs::path locked = dir_.write_zip("locked.docx", {{"word/document.xml", "<w:t>secret</w:t>"}}, "pw");
  auto parts = file_extract::read_openxml_parts(locked, file_extract::openxml_targets("docx"));
  ASSERT_FALSE(parts.ok());
  EXPECT_EQ(parts.error(), "unsupported Zip archive: Password required to decrypt file");
}

TEST_F(OpenXml, APartThatIsNotUtf8OrTooLargeFailsTheReading) {
  fs::path bad = dir_.write_zip("bad.docx", {{"word/document.xml", "<w:t>caf\xE9</w:t>"}});
  auto parts = file_extract::read_openxml_parts(bad, file_extract::openxml_targets("docx"));
  ASSERT_FALSE(parts.ok());
  EXPECT_EQ(parts.error(), "stream did not contain valid UTF-8");

  fs::path big = dir_.write_zip("big.docx", {{"word/document.xml", std::string(5000, 'x')}});
  // The limit applies to the inflated size: 5,000 bytes of one letter compress to very little, yet
  // they exceed 4096.
  auto capped = file_extract::read_openxml_parts(big, file_extract::openxml_targets("docx"), 4096);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error(), "unsupported Zip archive: uncompressed content exceeds 4096 bytes");
}

TEST_F(OpenXml, MarkupMayOutweighTheTextOnlyInProportion) {
  // Past the base allowance a package must keep giving text: markup alone
  // (a small package that inflates to gigabytes of tags) is refused there,
  // while ordinary markup around its text reads whole.
  constexpr uint64_t kBase = 64 * 1024;
  // At least 256 KB of tags without a single word, four times the base allowance. The error must
  // name kBase and not kMaxOpenXmlBytes, which shows that the proportion stopped the reading and
  // not the overall cap.
  std::string tags;
  while (tags.size() < 4 * kBase) tags += "<w:p><w:r><w:rPr><w:b/></w:rPr></w:r></w:p>";
  fs::path markup = dir_.write_zip("markup.docx", {{"word/document.xml", tags}});
  auto refused = file_extract::read_openxml_parts(markup, file_extract::openxml_targets("docx"),
                                                  file_extract::kMaxOpenXmlBytes, file_extract::kAllText, kBase);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "unsupported Zip archive: uncompressed content exceeds " + std::to_string(kBase) + " bytes");

  // The same size again, but with 16 bytes of text in each 70-byte paragraph. This has to pass, so
  // a stricter proportion must still leave room for ordinary formatting like this.
  std::string document;
  while (document.size() < 4 * kBase) document += "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Some words here.</w:t></w:r></w:p>";
  fs::path ordinary = dir_.write_zip("ordinary.docx", {{"word/document.xml", document}});
  auto read = file_extract::read_openxml_parts(ordinary, file_extract::openxml_targets("docx"),
                                               file_extract::kMaxOpenXmlBytes, file_extract::kAllText, kBase);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_NE(read->find("Some words here."), std::string::npos);
}

TEST_F(OpenXml, PartsReadInPiecesGiveTheTextOfTheWholePart) {
  // The piecewise reader must agree with stripping and cleaning the whole
  // part at once, across block edges too (a 70 000-byte part spans two).
  const std::string long_run = "<w:t>" + std::string(70000, 'x') + "\u00e9</w:t>";
  const std::string parts[] = {
      "<w:p><w:t>One</w:t></w:p>\r\n  <w:p><w:t> Two \u3000</w:t></w:p>\n\n\n<w:t>\u00a0Three</w:t>",
      "a &amp;lt; b &quot;q&quot; &longentityname; &#39; & <b>c</b>; d",
      "\u4e2d\u6587 &gt; <x a='1>2'>v</x>\n \t \n<!-- c -->end &amp",
      std::string(3, '\n') + "   ",
      long_run,
  };
  // The same part is stored twice, as body and as footnotes, so anything the reader carried over
  // from the first part, such as an open tag, an unfinished entity or pending blanks, would spoil
  // the second half.
  for (const std::string& part : parts) {
    fs::path file = dir_.write_zip("p.docx", {{"word/document.xml", part}, {"word/footnotes.xml", part}});
    auto read = file_extract::read_openxml_parts(file, file_extract::openxml_targets("docx"));
    ASSERT_TRUE(read.ok()) << read.error();
    const std::string one = file_extract::clean_lines(file_extract::xml_to_text(part)) + "\n\n";
    EXPECT_EQ(*read, one + one) << part.substr(0, 60);
  }
  // 0xE4 0xB8 are the first two bytes of a three-byte character and "<" follows instead of the
  // third. The decoder must refuse this rather than wait for more input or drop the bytes.
  fs::path cut = dir_.write_zip("cut.docx", {{"word/document.xml", "<w:t>ok \xE4\xB8</w:t>"}});
  EXPECT_EQ(file_extract::read_openxml_parts(cut, file_extract::openxml_targets("docx")).error(),
            "stream did not contain valid UTF-8");
}

TEST_F(OpenXml, ACallerThatKeepsLittleStopsTheReadingOfABomb) {
  // 200 MB of text that deflates to a few hundred kilobytes: a caller that
  // keeps 12 000 characters gets a little more than that, not the whole.
  fs::path bomb = dir_.path() / "bomb.docx";
  {
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    ASSERT_EQ(archive_write_open_filename(writer, bomb.c_str()), ARCHIVE_OK);
    // One piece is 15 + 1000 + 18 = 1033 bytes, so 193,610 whole pieces make 199,999,130 bytes.
    // The archive is written piece by piece, without holding the 200 MB in memory.
    const std::string piece = "<w:p><w:r><w:t>" + std::string(1000, 'a') + "</w:t></w:r></w:p>";
    const size_t pieces = 200'000'000 / piece.size();
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "word/document.xml");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // The size is declared before the header is written and must equal what the loop then writes,
    // hence the product and not the round 200,000,000.
    archive_entry_set_size(entry, static_cast<la_int64_t>(piece.size() * pieces));
    ASSERT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
    for (size_t i = 0; i < pieces; ++i) archive_write_data(writer, piece.data(), piece.size());
    archive_entry_free(entry);
    // Closing writes the archive's directory at its end, without which the file could not be
    // opened as a ZIP. It therefore has to come before the extraction below.
    archive_write_close(writer);
    archive_write_free(writer);
  }
  auto text = file_extract::extract_file_text(bomb, false, 12001);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_GT(text::char_count(*text), 12001u);
  // The reading may run past the 12,001 characters by what was already being processed, so the
  // test sets a loose ceiling, far below the full 200 MB.
  EXPECT_LT(text->size(), 200'000u);
  // The pieces follow each other without a line break, so the six tags between two of them leave
  // six spaces on one long line. The spaces of the opening tags are trimmed from its start.
  EXPECT_TRUE(text->starts_with(std::string(1000, 'a') + "      " + std::string(1000, 'a')));
}

// The OpenXML reader is never asked, so a text file with a .docx name does not end in the error
// about an unreadable package.
TEST_F(OpenXml, TextContentWithAnOfficeNameIsReadAsText) {
  // Valid UTF-8 is text whatever the name says.
  auto text = extract(dir_.write("notes.docx", "just text"));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "just text");
}

}  // namespace
}  // namespace kstore_test
