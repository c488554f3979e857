// Strict reading and compact writing of the web import records.
#include "web_import/crawl_records.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>
#include <string_view>

#include "platform/json_record.h"

namespace web_import {

namespace {

// Converts between the page's JSON and the web import records. Each reader first calls
// open_record, which requires the listed keys, then converts the fields one by one and returns at
// the first error. The number and list helpers dereference the looked-up field without a null
// check, so a key has to be in the list given to open_record before they read it. The writers
// build their objects key by key and return plain JSON with no error path.
constexpr std::array<std::string_view, 6> kConfigFields{"startUrl", "mode", "maxPages", "maxDepth", "respectRobotsTxt",
                                                        "delayMs"};
constexpr std::array<std::string_view, 10> kPageFields{"url",       "title",    "markdown",  "statusCode", "wordCount",
                                                       "chunkCount", "selected", "extractor", "confidence", "diagnostics"};
constexpr std::array<std::string_view, 3> kImportFields{"knowledgeBaseId", "startUrl", "pages"};

using FieldSource = jsonx::Record;

/// Opens a record whose every field is required; a missing one is named
/// before any value is looked at, the first missing in declared order.
Result<FieldSource> open_record(const json& value, std::string_view type_name,
                                std::span<const std::string_view> fields) {
  auto record = TRY(FieldSource::open(value, type_name, fields));
  for (std::string_view key : fields) TRY(record.require(key));
  return record;
}

Result<std::string> text_field(const FieldSource& source, std::string_view key) { return source.string(key); }

Result<bool> bool_field(const FieldSource& source, std::string_view key) { return source.boolean(key); }

/// An unsigned integer up to `max`; a fraction is the wrong type, a
/// negative or too large integer the wrong value.
Result<uint64_t> uint_field(const FieldSource& source, std::string_view key, uint64_t max, std::string_view name) {
  const json& value = *source.find(key);
  // The test is on the JSON type, so 2.0 is refused although its value is whole.
  if (!value.is_number_integer()) return jsonx::invalid_field_type(key, value, name);
  auto unsigned_value = jsonx::as_uint64(value);
  // For a u16 field 70000 converts but exceeds 65535, so it is reported as an invalid value
  // instead of being cut down by the caller's cast.
  if (!unsigned_value || *unsigned_value > max) {
    return fail("invalid value for `" + std::string(key) + "`: " + jsonx::describe(value) + ", expected " +
                std::string(name));
  }
  return *unsigned_value;
}

Result<float> float_field(const FieldSource& source, std::string_view key) {
  const json& value = *source.find(key);
  // Integers pass as well, so a confidence of 1 is accepted like 1.0.
  if (!value.is_number()) return jsonx::invalid_field_type(key, value, "f32");
  return static_cast<float>(value.get<double>());
}

Result<std::vector<std::string>> texts_field(const FieldSource& source, std::string_view key) {
  const json& value = *source.find(key);
  if (!value.is_array()) return jsonx::invalid_field_type(key, value, "a sequence");
  std::vector<std::string> out;
  // One element that is not a string fails the whole list; an empty array gives an empty vector.
  for (const json& element : value) out.push_back(TRY(jsonx::expect_string(element, key)));
  return out;
}

}  // namespace

Result<WebCrawlConfig> read_config(const json& value) {
  auto source = TRY(open_record(value, "WebCrawlConfig", kConfigFields));
  WebCrawlConfig config;
  config.start_url = TRY(text_field(source, "startUrl"));
  // Any text is accepted here; limits_of later treats everything except "site" as a crawl of the
  // start page alone.
  config.mode = TRY(text_field(source, "mode"));
  // The cast loses nothing because uint_field has already limited the value to UINT32_MAX. Zero
  // passes, and limits_of turns it into 1.
  config.max_pages = static_cast<uint32_t>(TRY(uint_field(source, "maxPages", UINT32_MAX, "u32")));
  config.max_depth = TRY(uint_field(source, "maxDepth", UINT64_MAX, "u64"));
  config.respect_robots_txt = TRY(bool_field(source, "respectRobotsTxt"));
  config.delay_ms = TRY(uint_field(source, "delayMs", UINT64_MAX, "u64"));
  return config;
}

Result<WebCrawlPage> read_page(const json& value) {
  auto source = TRY(open_record(value, "WebCrawlPage", kPageFields));
  WebCrawlPage page;
  page.url = TRY(text_field(source, "url"));
  page.title = TRY(text_field(source, "title"));
  page.markdown = TRY(text_field(source, "markdown"));
  // The UINT16_MAX bound must match the member's type, or the cast would wrap larger numbers.
  page.status_code = static_cast<uint16_t>(TRY(uint_field(source, "statusCode", UINT16_MAX, "u16")));
  page.word_count = TRY(uint_field(source, "wordCount", UINT64_MAX, "u64"));
  page.chunk_count = TRY(uint_field(source, "chunkCount", UINT64_MAX, "u64"));
  page.selected = TRY(bool_field(source, "selected"));
  page.extractor = TRY(text_field(source, "extractor"));
  page.confidence = TRY(float_field(source, "confidence"));
  page.diagnostics = TRY(texts_field(source, "diagnostics"));
  return page;
}

Result<WebCrawlImportInput> read_import_input(const json& value) {
  auto source = TRY(open_record(value, "WebCrawlImportInput", kImportFields));
  WebCrawlImportInput input;
  input.knowledge_base_id = TRY(text_field(source, "knowledgeBaseId"));
  input.start_url = TRY(text_field(source, "startUrl"));
  // open_record has already required "pages", so the lookup finds it; its type is still unchecked
  // and is tested next.
  const json& pages = *source.find("pages");
  if (!pages.is_array()) return jsonx::invalid_field_type("pages", pages, "a sequence");
  // Pages keep their order, and the first invalid one fails the whole input, so no partial import
  // record is returned.
  for (const json& page : pages) input.pages.push_back(TRY(read_page(page)));
  return input;
}

json float_to_json(float value) {
  // JSON has no form for NaN or infinity, so these are written as null.
  if (!std::isfinite(value)) return json(nullptr);
  char buffer[64];
  // Writes the fewest digits that identify the float: 0.9f gives "0.9", whereas widening it
  // directly to double would print 0.8999999761581421. to_chars adds no terminating zero, which is
  // why a string is built from the written range before strtod reads it.
  auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  // The shortest float digits read back as a double print the same way.
  return json(std::strtod(std::string(buffer, written.ptr).c_str(), nullptr));
}

// Writes the same ten keys that kPageFields requires, so a previewed page can be sent back and
// read by read_page. A key added or renamed on one side has to change on the other.
json page_to_json(const WebCrawlPage& page) {
  json out = json::object();
  out["url"] = page.url;
  out["title"] = page.title;
  out["markdown"] = page.markdown;
  out["statusCode"] = page.status_code;
  out["wordCount"] = page.word_count;
  out["chunkCount"] = page.chunk_count;
  out["selected"] = page.selected;
  out["extractor"] = page.extractor;
  out["confidence"] = float_to_json(page.confidence);
  out["diagnostics"] = page.diagnostics;
  return out;
}

json preview_to_json(const WebCrawlPreview& preview) {
  json pages = json::array();
  for (const WebCrawlPage& page : preview.pages) pages.push_back(page_to_json(page));
  json out = json::object();
  out["startUrl"] = preview.start_url;
  out["pages"] = std::move(pages);
  // Taken from its own member rather than from the list's size; crawl_site raises the count each
  // time it adds a skipped entry, which keeps the two equal.
  out["skippedCount"] = preview.skipped_count;
  json skipped = json::array();
  // The JSON library turns a braced list of pairs that each start with a string into an object, so
  // each entry becomes {"url": ..., "reason": ...}.
  for (const SkippedPage& page : preview.skipped) skipped.push_back(json{{"url", page.url}, {"reason", page.reason}});
  out["skipped"] = std::move(skipped);
  return out;
}

json import_result_to_json(const WebCrawlImportResult& result) {
  json out = json::object();
  // The form of the documents is left to the knowledge module; only the chunk count is written
  // directly.
  out["documents"] = knowledge::serialize_documents(result.documents);
  out["chunkCount"] = result.chunk_count;
  return out;
}

}  // namespace web_import
