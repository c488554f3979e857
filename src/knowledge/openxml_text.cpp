// OpenXML packages read with libarchive's ZIP reader (central directory
// first), and the markup stripper for their parts.
#include "knowledge/openxml_text.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>

#include "i18n/catalogue.h"
#include "knowledge/extract_shared.h"
#include "logs/log.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace file_extract {

namespace {

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::string archive_text(archive* reader) {
  const char* message = archive_error_string(reader);
  return message ? message : "unknown error";
}

/// libarchive marks a rejected format with EILSEQ; any other positive number
/// is the operating system's error on the file itself.
constexpr int kFormatError = EILSEQ;

/// A file without an end-of-central-directory record is not offered to the
/// seekable ZIP reader at all, so libarchive calls its format unrecognised.
Error open_error(archive* reader) {
  int code = archive_errno(reader);
  if (code == kFormatError) return fail("invalid Zip archive: Could not find EOCD");
  if (code > 0) return oserr::error(code);
  return fail("invalid Zip archive: " + archive_text(reader));
}

Error header_error(archive* reader) {
  int code = archive_errno(reader);
  if (code > 0 && code != kFormatError) return oserr::error(code);
  return fail("invalid Zip archive: " + archive_text(reader));
}

bool matches_target(std::string_view name, const std::vector<std::string_view>& targets) {
  if (!text::ends_with(name, ".xml")) return false;
  for (std::string_view target : targets) {
    if (text::starts_with(name, target)) return true;
  }
  return false;
}

/// The current entry's whole content, counted against the package budget.
Result<std::string> read_entry(archive* reader, uint64_t max_bytes, uint64_t& budget) {
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    la_ssize_t got = archive_read_data(reader, buffer, sizeof buffer);
    if (got == 0) return content;
    if (got < 0) return fail("unsupported Zip archive: " + archive_text(reader));
    if (static_cast<uint64_t>(got) > budget) {
      return fail("unsupported Zip archive: uncompressed content exceeds " + std::to_string(max_bytes) +
                  " bytes");
    }
    budget -= static_cast<uint64_t>(got);
    content.append(buffer, static_cast<size_t>(got));
  }
}

std::string entity_replacement(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  return " ";
}

/// The two fallbacks shared by the unreadable and the blank package: the
/// file as UTF-8 text, then textutil.
std::optional<std::string> fallback_text(const std::filesystem::path& path) {
  auto utf8 = read_utf8(path);
  if (utf8.ok()) return utf8.take_value();
  return convert_with_textutil(path);
}

}  // namespace

std::vector<std::string_view> openxml_targets(std::string_view extension) {
  if (extension == "docx") return {"word/document.xml", "word/footnotes.xml", "word/endnotes.xml"};
  if (extension == "pptx") return {"ppt/slides/", "ppt/notesSlides/"};
  if (extension == "xlsx") return {"xl/sharedStrings.xml", "xl/worksheets/"};
  return {};
}

Result<std::string> read_openxml_parts(const std::filesystem::path& path,
                                       const std::vector<std::string_view>& targets, uint64_t max_bytes) {
  ArchivePtr reader(archive_read_new(), &archive_read_free);
  if (!reader) return fail("invalid Zip archive: out of memory");
  archive_read_support_format_zip_seekable(reader.get());
  if (archive_read_open_filename(reader.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return open_error(reader.get());
  }
  std::string package;
  uint64_t budget = max_bytes;
  for (;;) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return header_error(reader.get());
    // An encrypted entry spoils the whole package, target or not.
    if (archive_entry_is_encrypted(entry)) return fail("unsupported Zip archive: Password required to decrypt file");
    const char* name = archive_entry_pathname(entry);
    if (!name || !matches_target(name, targets)) continue;
    std::string part = TRY(read_entry(reader.get(), max_bytes, budget));
    if (!text::is_valid_utf8(part)) return fail(kInvalidUtf8);
    package += clean_lines(xml_to_text(part));
    package += "\n\n";
  }
  return package;
}

std::string xml_to_text(std::string_view xml) {
  std::string out;
  out.reserve(xml.size());
  bool in_tag = false;
  bool in_entity = false;
  std::string entity;
  for (char c : xml) {
    if (in_entity) {
      if (c == ';') {
        in_entity = false;
        out += entity_replacement(entity);
        entity.clear();
      } else {
        entity.push_back(c);
      }
    } else if (c == '&') {
      in_entity = !in_tag;
    } else if (c == '<') {
      out.push_back(' ');
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      out.push_back(c);
    }
  }
  return out;
}

Result<std::string> extract_openxml_text(const std::filesystem::path& path, std::string_view extension, bool is_zh) {
  auto targets = openxml_targets(extension);
  std::string package;
  if (!targets.empty()) {
    auto read = read_openxml_parts(path, targets);
    if (!read.ok()) {
      logs::warn("knowledge", "OpenXML parse failed for " + paths::display(path) + ": " + read.error());
      if (auto text = fallback_text(path)) return *text;
      std::string message = i18n::format_with_text(is_zh, "fileExtract.openxmlInvalid", "extension", extension);
      return fail(i18n::replace_placeholder(message, "{error}", read.error()));
    }
    package = read.take_value();
  }
  if (!is_blank_text(package)) return package;
  if (auto text = fallback_text(path)) return *text;
  return fail(i18n::format_with_text(is_zh, "fileExtract.openxmlNoText", "extension", extension));
}

}  // namespace file_extract
