// Text extraction: sniffing, routing, and the plain-text and RTF routes.
#include "knowledge/file_extract.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <array>
#include <memory>

#include "i18n/catalogue.h"
#include "knowledge/extract_shared.h"
#include "knowledge/openxml_text.h"
#include "knowledge/pdf_text.h"
#include "platform/text.h"

namespace file_extract {

namespace {

// Bounds only the count of control bytes; sniff still checks the whole content for valid UTF-8
// before it falls back on this sample.
constexpr size_t kSampleBytes = 4096;
constexpr size_t kSafeNameMaxChars = 120;

/// The extensions read as plain text when the content itself does not look
/// like text (it then fails with the reader's message).
constexpr std::array<std::string_view, 27> kTextExtensions = {
    "c",    "h",    "md",   "rs",   "ts",   "js",   "py",   "go",   "txt",  "csv",  "tsv",  "htm",  "xml",  "yml",
    "tsx",  "jsx",  "cpp",  "hpp",  "ini",  "log",  "json", "html", "yaml", "java", "toml", "jsonl", "markdown"};

bool starts_with_bytes(std::string_view content, std::string_view signature) {
  return content.size() >= signature.size() && content.substr(0, signature.size()) == signature;
}

// Tab, line feed, vertical tab, form feed and carriage return (0x09 to 0x0D) are left out because
// ordinary text holds them. Bytes from 0x7F up do not count either, so accented letters in a
// single-byte encoding do not speak against text.
bool is_control_byte(unsigned char b) { return b <= 0x08 || (b >= 0x0E && b <= 0x1F); }

bool sample_looks_like_text(std::string_view content) {
  std::string_view sample = content.substr(0, kSampleBytes);
  size_t controls = 0;
  for (unsigned char b : sample) {
    // One NUL settles it: UTF-16 text in Latin letters, with a NUL in every other byte, is refused
    // here.
    if (b == 0) return false;
    if (is_control_byte(b)) ++controls;
  }
  // Integer division: a full sample allows 4096 / 20 = 204, so 203 control bytes pass and 204 do
  // not. Under 20 bytes the limit is 0 and nothing passes, not even a sample without control
  // bytes.
  return controls < sample.size() / 20;
}

std::string catalogue(bool is_zh, std::string_view key) { return std::string(i18n::lookup(is_zh, key)); }

/// Full Unicode lower-casing (one character may become several).
std::string unicode_lower(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return text::ascii_lower(s);
  // Lower-casing can lengthen the text: "İ" grows from two bytes to three. "PDF" gets 3 * 3 + 4 =
  // 13 bytes of room, of which the returned length keeps 3.
  std::string out(s.size() * 3 + 4, '\0');
  int32_t length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                                        static_cast<int32_t>(s.size()), &status);
  // A result that did not fit is a failure too, so a cut-off extension is never returned.
  if (U_FAILURE(status)) return text::ascii_lower(s);
  out.resize(static_cast<size_t>(length));
  return out;
}

// The alphabetic property also covers many vowel signs that are marks rather than letters, and the
// three number types add characters such as "²" and "½" to the digits.
bool is_unicode_alphanumeric(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Compares exactly, so the extension must come lower-cased, as extension_of gives it.
bool is_text_extension(std::string_view extension) {
  for (std::string_view known : kTextExtensions) {
    if (known == extension) return true;
  }
  return false;
}

bool is_openxml_extension(std::string_view extension) {
  return extension == "docx" || extension == "pptx" || extension == "xlsx";
}

/// A route that reads its file to the end.
Result<Extraction> whole(Result<std::string> text) {
  if (!text.ok()) return text.take_error();
  return Extraction{std::move(text).value(), false};
}

/// Content that does not look like text: the name decides.
Result<Extraction> route_other(const std::filesystem::path& path, const std::string& extension, bool is_zh,
                               const ExtractBudget& budget) {
  // Content that gets here is not valid UTF-8, so this read serves to give the user the reader's
  // message instead of "unsupported extension".
  if (is_text_extension(extension)) return whole(read_text_file(path, is_zh));
  if (extension == "pdf") return extract_pdf_text(path, is_zh, budget);
  if (extension == "rtf") return whole(extract_rtf_text(path, is_zh));
  if (is_openxml_extension(extension)) return whole(extract_openxml_text(path, extension, is_zh, budget.max_chars));
  // For an unknown extension the converter itself decides; the extension is reported as
  // unsupported only after it has failed.
  if (auto converted = convert_with_textutil(path)) return Extraction{std::move(*converted), false};
  return fail(i18n::format_with_display(is_zh, "fileExtract.unsupportedExtension", "extension", extension));
}

// Tries the package reader whatever the name says, so a document with a wrong extension can still
// be read. If that fails, "report.docx" keeps the reader's own error, while "photos.zip" gets the
// general ZIP message.
Result<std::string> route_zip(const std::filesystem::path& path, const std::string& extension, bool is_zh,
                              size_t max_chars) {
  auto outcome = extract_openxml_text(path, extension, is_zh, max_chars);
  if (is_openxml_extension(extension) || outcome.ok()) return outcome;
  return fail(catalogue(is_zh, "fileExtract.zipUnsupported"));
}

}  // namespace

FileKind sniff(std::string_view content) {
  using namespace std::string_view_literals;
  // Signatures come before the UTF-8 test: a PDF written in plain ASCII is valid UTF-8 and would
  // otherwise be returned as its source.
  if (starts_with_bytes(content, "%PDF"sv)) return FileKind::Pdf;
  if (starts_with_bytes(content, "PK\x03\x04"sv) || starts_with_bytes(content, "PK\x05\x06"sv) ||
      starts_with_bytes(content, "PK\x07\x08"sv)) {
    return FileKind::Zip;
  }
  if (starts_with_bytes(content, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) return FileKind::Ole;
  if (text::is_valid_utf8(content)) return FileKind::Text;
  if (sample_looks_like_text(content)) return FileKind::Text;
  return FileKind::Other;
}

std::string extension_of(const std::filesystem::path& path) {
  std::filesystem::path name = path.filename();
  if (name.empty()) name = path.parent_path().filename();  // "dir/name/" names "name"
  const std::string& bytes = name.native();
  if (bytes.empty() || bytes == "." || bytes == "..") return {};
  size_t dot = bytes.rfind('.');
  // "archive.tar.gz" gives "gz"; ".profile" has its only dot at 0 and gives nothing.
  if (dot == std::string::npos || dot == 0) return {};
  std::string_view extension = std::string_view(bytes).substr(dot + 1);
  // File names may hold arbitrary bytes; this keeps invalid ones out of ICU's case mapping and out
  // of the message that quotes the extension.
  if (!text::is_valid_utf8(extension)) return {};
  return unicode_lower(extension);
}

// The content picks the route and the extension only helps where that is not enough: a PDF named
// "notes.txt" still goes to the PDF route. Routes other than valid UTF-8 text open the path again,
// so the file must stay in place until this returns.
Result<Extraction> extract_file_text_within(const std::filesystem::path& path, bool is_zh,
                                            const ExtractBudget& budget) {
  std::string extension = extension_of(path);
  auto content = read_bytes(path);
  if (!content.ok()) return fail(catalogue(is_zh, "fileExtract.readFailed") + ": " + content.error());
  switch (sniff(*content)) {
    case FileKind::Pdf:
      return extract_pdf_text(path, is_zh, budget);
    case FileKind::Zip:
      return whole(route_zip(path, extension, is_zh, budget.max_chars));
    case FileKind::Ole:
      if (auto converted = convert_with_textutil(path)) return Extraction{std::move(*converted), false};
      return fail(catalogue(is_zh, "fileExtract.oleUnsupported"));
    case FileKind::Text:
      // Already read whole: valid UTF-8 is the text, as a second read would give.
      if (text::is_valid_utf8(*content)) return Extraction{std::move(content).value(), false};
      // Only content that passed the sample test without being valid UTF-8 comes here;
      // read_text_file turns that into its error message.
      return whole(read_text_file(path, is_zh));
    case FileKind::Other:
      break;
  }
  return route_other(path, extension, is_zh, budget);
}

Result<std::string> extract_file_text(const std::filesystem::path& path, bool is_zh, size_t max_chars) {
  ExtractBudget budget;
  budget.max_chars = max_chars;
  auto extracted = TRY(extract_file_text_within(path, is_zh, budget));
  // A plain return would copy a member; the move hands the text over without a second copy.
  return std::move(extracted.text);
}

Result<std::string> read_text_file(const std::filesystem::path& path, bool is_zh) {
  auto content = read_utf8(path);
  if (!content.ok()) return fail(catalogue(is_zh, "fileExtract.readTextFailed") + ": " + content.error());
  return content;
}

Result<std::string> extract_rtf_text(const std::filesystem::path& path, bool is_zh) {
  if (auto converted = convert_with_textutil(path)) return *converted;
  // The converter gives no reason for its failure, so the file is read only to find one; its raw
  // RTF source is never returned as the text.
  auto content = read_utf8(path);
  std::string error = content.ok() ? std::string() : content.error();
  return fail(catalogue(is_zh, "fileExtract.readRtfFailed") + ": " + error);
}

// Replaces, then trims, then cuts: " my file?.txt " becomes "_my_file_.txt_" and then
// "my_file_.txt". As the cut comes last, a long name may still end in "_".
std::string safe_file_name(std::string_view name, std::string_view fallback) {
  std::string replaced;
  size_t pos = 0;
  while (pos < name.size()) {
    // Moves pos past the character it decodes; the loop has no other step.
    char32_t c = text::decode_at(name, pos);
    bool keep = c == U'-' || c == U'.' || c == U'_' || is_unicode_alphanumeric(c);
    text::append_utf8(replaced, keep ? c : U'_');
  }
  // Searching bytes is enough: in UTF-8 the byte of "_" never occurs inside a longer character.
  size_t first = replaced.find_first_not_of('_');
  if (first == std::string::npos) return std::string(fallback);
  size_t last = replaced.find_last_not_of('_');
  return text::take_chars(std::string_view(replaced).substr(first, last - first + 1), kSafeNameMaxChars);
}

}  // namespace file_extract
