// OpenXML packages read with libarchive's ZIP reader (central directory
// first), and the markup stripper for their parts.
#include "knowledge/openxml_text.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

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

std::string_view entity_replacement(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  return " ";
}

/// Markup stripping (as xml_to_text) and line cleaning (as clean_lines) of
/// one part, fed in pieces. It holds only an unfinished character, an
/// unfinished entity name and the run of white space after the last kept
/// character of the current line, so its memory does not grow with the part.
class PartText {
 public:
  PartText(std::string& out, size_t max_chars, size_t& chars) : out_(out), max_chars_(max_chars), chars_(chars) {}

  /// False when the bytes are not UTF-8 (so far).
  bool feed(std::string_view bytes) {
    for (char byte : bytes) {
      if (!take_byte(static_cast<unsigned char>(byte))) return false;
    }
    return true;
  }
  /// False when the part ended inside a character.
  bool finish() const { return pending_.empty(); }
  bool full() const { return chars_ > max_chars_; }

 private:
  static size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
  }

  bool take_byte(unsigned char byte) {
    if (pending_.empty()) {
      expected_ = sequence_length(byte);
      if (expected_ == 0) return false;
    } else if ((byte & 0xC0) != 0x80) {
      return false;
    }
    pending_.push_back(static_cast<char>(byte));
    if (pending_.size() < expected_) return true;
    if (expected_ > 1 && !text::is_valid_utf8(pending_)) return false;  // overlong forms, surrogates
    markup(pending_);
    pending_.clear();
    return true;
  }

  /// One whole character through the markup stripper. Only ASCII marks
  /// tags and entities, so a character never straddles them.
  void markup(std::string_view c) {
    if (in_entity_) {
      if (c == ";") {
        in_entity_ = false;
        emit_text(entity_overflow_ ? std::string_view(" ") : entity_replacement(entity_));
        entity_.clear();
        entity_overflow_ = false;
      } else if (entity_.size() < kLongestEntityName) {
        entity_ += c;
      } else {
        entity_overflow_ = true;  // no named entity is this long
      }
    } else if (c == "&") {
      in_entity_ = !in_tag_;
    } else if (c == "<") {
      emit_char(" ");
      in_tag_ = true;
    } else if (c == ">") {
      in_tag_ = false;
    } else if (!in_tag_) {
      emit_char(c);
    }
  }

  void emit_text(std::string_view replacement) {
    for (char c : replacement) emit_char(std::string_view(&c, 1));
  }

  /// One character through the line cleaner: lines split at line feeds,
  /// trimmed, empty ones dropped, the rest joined by line feeds.
  void emit_char(std::string_view c) {
    if (c == "\n") {
      white_.clear();
      line_started_ = false;
      return;
    }
    size_t at = 0;
    if (text::is_unicode_whitespace(text::decode_at(c, at))) {
      if (!line_started_) return;
      if (!white_.empty() && white_.back().first == c) {
        ++white_.back().second;
      } else {
        white_.emplace_back(std::string(c), 1);
      }
      return;
    }
    if (!line_started_) {
      if (part_started_) put("\n");
      line_started_ = true;
      part_started_ = true;
    }
    for (const auto& [space, count] : white_) {
      for (size_t i = 0; i < count; ++i) put(space);
    }
    white_.clear();
    put(c);
  }

  void put(std::string_view c) {
    out_ += c;
    ++chars_;
  }

  static constexpr size_t kLongestEntityName = 4;

  std::string& out_;
  size_t max_chars_;
  size_t& chars_;
  std::string pending_;
  size_t expected_ = 0;
  bool in_tag_ = false;
  bool in_entity_ = false;
  std::string entity_;
  bool entity_overflow_ = false;
  bool line_started_ = false;
  bool part_started_ = false;
  std::vector<std::pair<std::string, size_t>> white_;  // runs of one white-space character
};

enum class PartEnd { Whole, Full };

/// Reads the current entry through `part`, counting its bytes against the
/// package's caps (`inflated` so far, against `max_bytes` and the allowance
/// of `base_bytes` plus a share per byte of the `kept` text); stops early
/// once the text is full.
Result<PartEnd> read_entry(archive* reader, PartText& part, uint64_t max_bytes, uint64_t base_bytes,
                           uint64_t& inflated, const std::string& kept) {
  char buffer[64 * 1024];
  for (;;) {
    la_ssize_t got = archive_read_data(reader, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) return fail("unsupported Zip archive: " + archive_text(reader));
    inflated += static_cast<uint64_t>(got);
    const uint64_t allowance = base_bytes + kOpenXmlBytesPerTextByte * static_cast<uint64_t>(kept.size());
    if (inflated > max_bytes || inflated > allowance) {
      return fail("unsupported Zip archive: uncompressed content exceeds " +
                  std::to_string(std::min<uint64_t>(max_bytes, allowance)) + " bytes");
    }
    if (!part.feed(std::string_view(buffer, static_cast<size_t>(got)))) return fail(kInvalidUtf8);
    if (part.full()) return PartEnd::Full;
  }
  if (!part.finish()) return fail(kInvalidUtf8);
  return PartEnd::Whole;
}

/// Room for the text of the package's target parts, made before the first
/// is read. The text is never longer than the markup it comes from (plus
/// the separators), and a string that grows by doubling holds its old and
/// new buffers at once: a text of hundreds of megabytes needed twice its
/// size at its last growth. A large reservation is only address space until
/// the text fills it. The sizes come from a pass over the central
/// directory alone; nothing is reserved when that pass fails (the reading
/// pass then says why) or the memory is not there.
void reserve_for_parts(std::string& package, const std::filesystem::path& path,
                       const std::vector<std::string_view>& targets, uint64_t max_bytes, size_t max_chars) {
  ArchivePtr reader(archive_read_new(), &archive_read_free);
  if (!reader) return;
  archive_read_support_format_zip_seekable(reader.get());
  if (archive_read_open_filename(reader.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) return;
  uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return;
    const char* name = archive_entry_pathname(entry);
    if (!name || !matches_target(name, targets) || !archive_entry_size_is_set(entry)) continue;
    total += static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)) + 2;
    if (total > max_bytes) break;
  }
  total = std::min(total, max_bytes);
  // A caller that keeps few characters never needs room for more (at most
  // four bytes each, and the one part separator read past them).
  if (max_chars < kAllText / 8) total = std::min<uint64_t>(total, 4 * (static_cast<uint64_t>(max_chars) + 3));
  try {
    package.reserve(static_cast<size_t>(total));
  } catch (const std::exception&) {
    // The text grows as it comes instead.
  }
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
                                       const std::vector<std::string_view>& targets, uint64_t max_bytes,
                                       size_t max_chars, uint64_t base_bytes) {
  ArchivePtr reader(archive_read_new(), &archive_read_free);
  if (!reader) return fail("invalid Zip archive: out of memory");
  archive_read_support_format_zip_seekable(reader.get());
  if (archive_read_open_filename(reader.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return open_error(reader.get());
  }
  std::string package;
  reserve_for_parts(package, path, targets, max_bytes, max_chars);
  size_t chars = 0;
  uint64_t inflated = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return header_error(reader.get());
    // An encrypted entry spoils the whole package, target or not.
    if (archive_entry_is_encrypted(entry)) return fail("unsupported Zip archive: Password required to decrypt file");
    const char* name = archive_entry_pathname(entry);
    if (!name || !matches_target(name, targets)) continue;
    PartText part(package, max_chars, chars);
    if (TRY(read_entry(reader.get(), part, max_bytes, base_bytes, inflated, package)) == PartEnd::Full) break;
    package += "\n\n";
    chars += 2;
    if (chars > max_chars) break;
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

Result<std::string> extract_openxml_text(const std::filesystem::path& path, std::string_view extension, bool is_zh,
                                         size_t max_chars) {
  auto targets = openxml_targets(extension);
  std::string package;
  if (!targets.empty()) {
    auto read = read_openxml_parts(path, targets, kMaxOpenXmlBytes, max_chars);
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
