// Character-set decoding of response bodies through ICU converters.
#include "platform/charset.h"

#include <unicode/ucnv.h>

#include <memory>

#include "platform/text.h"

namespace charset {

namespace {

// The unique_ptr runs this for a converter that was opened, so each early return in decode closes
// it.
struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// A quote, blank, ";" or tag ending stops the value; "/" is among them so that <meta charset=gbk/>
// gives "gbk".
bool is_value_end(char c) {
  return c == '"' || c == '\'' || c == ';' || c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' ||
         c == '\r' || c == '\f';
}

// The value after "charset" inside one tag or header text: "= value",
// optionally quoted.
std::optional<std::string> charset_value_after(std::string_view text, size_t name_end) {
  size_t pos = name_end;
  auto skip_spaces = [&] {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
      ++pos;
    }
  };
  skip_spaces();
  // The word can also appear without a value, as in plain text; answering none lets
  // from_content_type look for a later occurrence.
  if (pos >= text.size() || text[pos] != '=') return std::nullopt;
  ++pos;
  skip_spaces();
  // Only the opening quote is skipped here; the closing one ends the value through is_value_end.
  if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) ++pos;
  size_t start = pos;
  while (pos < text.size() && !is_value_end(text[pos])) ++pos;
  if (pos == start) return std::nullopt;
  return std::string(text.substr(start, pos - start));
}

// The label browsers actually decode with, where it differs from what ICU
// would pick for the same name.
std::string effective_label(std::string_view label) {
  std::string lowered = text::ascii_lower(text::trim(label));
  // Bytes 0x80 to 0x9F are control codes in ISO-8859-1 but mostly printable in windows-1252: 0x93
  // becomes a left curly quote.
  if (lowered == "iso-8859-1" || lowered == "latin1" || lowered == "iso8859-1" || lowered == "us-ascii" ||
      lowered == "ascii") {
    return "windows-1252";
  }
  // GB18030 extends GBK, which extends GB2312, so text using characters beyond its declared set
  // still decodes.
  if (lowered == "gb2312" || lowered == "gbk" || lowered == "x-gbk" || lowered == "cp936") return "gb18030";
  return lowered;
}

bool is_utf8_label(std::string_view lowered) { return lowered == "utf-8" || lowered == "utf8"; }

}  // namespace

std::optional<std::string> from_content_type(std::string_view content_type) {
  std::string lowered = text::ascii_lower(content_type);
  size_t pos = 0;
  // The search runs on the lowered copy but the value is cut from the original at the same offset,
  // which keeps its letter case. In "text/html; charset=GBK" the name is found at 11, pos becomes
  // 18, and "GBK" is read after the "=".
  while ((pos = lowered.find("charset", pos)) != std::string::npos) {
    pos += 7;
    if (auto value = charset_value_after(content_type, pos)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> from_html_meta(std::string_view body) {
  std::string_view head = body.substr(0, std::min(body.size(), kMetaScanBytes));
  std::string lowered = text::ascii_lower(head);
  size_t pos = 0;
  while ((pos = lowered.find("<meta", pos)) != std::string::npos) {
    size_t end = lowered.find('>', pos);
    // A tag cut off by the scan limit is still examined, up to the end of the scanned bytes.
    if (end == std::string::npos) end = lowered.size();
    std::string_view tag = std::string_view(head).substr(pos, end - pos);
    std::string_view lowered_tag = std::string_view(lowered).substr(pos, end - pos);
    size_t name = lowered_tag.find("charset");
    if (name != std::string_view::npos) {
      if (auto value = charset_value_after(tag, name + 7)) return value;
    }
    // Continuing from the tag's end moves the search forward even when the tag declares nothing.
    pos = end;
  }
  return std::nullopt;
}

std::string decode(std::string_view bytes, std::string_view label) {
  std::string lowered = effective_label(label);
  if (lowered.empty() || is_utf8_label(lowered)) return text::to_valid_utf8(bytes);
  UErrorCode status = U_ZERO_ERROR;
  ConverterPtr converter(ucnv_open(lowered.c_str(), &status));
  // A label ICU does not know falls back to reading the bytes as UTF-8.
  if (U_FAILURE(status) || converter == nullptr) return text::to_valid_utf8(bytes);

  // Measure first, then convert into a buffer of the measured size.
  status = U_ZERO_ERROR;
  int32_t needed = ucnv_toAlgorithmic(UCNV_UTF8, converter.get(), nullptr, 0, bytes.data(),
                                      static_cast<int32_t>(bytes.size()), &status);
  // With no output buffer, an overflow is the expected result and `needed` holds the full length.
  // Measuring matters because the text can grow: a two-byte GBK Chinese character takes three
  // bytes in UTF-8.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return text::to_valid_utf8(bytes);
  std::string out(static_cast<size_t>(needed), '\0');
  status = U_ZERO_ERROR;
  // The second pass must start from the converter's initial state, since some encodings carry
  // shift state between characters.
  ucnv_reset(converter.get());
  int32_t written = ucnv_toAlgorithmic(UCNV_UTF8, converter.get(), out.data(), needed, bytes.data(),
                                       static_cast<int32_t>(bytes.size()), &status);
  // The buffer fits the text exactly, leaving no room for a closing NUL; ICU reports that as a
  // warning, and the output is complete.
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return text::to_valid_utf8(bytes);
  out.resize(static_cast<size_t>(written));
  return text::to_valid_utf8(out);
}

std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type) {
  // Byte-order marks are tested first, so they override the header and the page's own tag. UTF-16
  // labels then name the byte order explicitly because the mark has been removed.
  if (bytes.starts_with("\xEF\xBB\xBF")) return text::to_valid_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return decode(bytes.substr(2), "utf-16le");
  if (bytes.starts_with("\xFE\xFF")) return decode(bytes.substr(2), "utf-16be");
  if (content_type) {
    if (auto declared = from_content_type(*content_type)) return decode(bytes, *declared);
  }
  // A page that reached us as bytes cannot be UTF-16 by its own <meta>
  // (the tag itself was readable as ASCII), so browsers ignore that claim.
  if (auto declared = from_html_meta(bytes); declared && !text::ascii_lower(*declared).starts_with("utf-16")) {
    return decode(bytes, *declared);
  }
  return text::to_valid_utf8(bytes);
}

}  // namespace charset
