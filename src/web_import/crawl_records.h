// The records the web import commands exchange with the interface: the crawl
// configuration, one fetched page, the import input and the two results,
// with their strict readers and compact writers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "knowledge/document_record.h"
#include "platform/json.h"
#include "platform/result.h"

namespace web_import {

struct WebCrawlConfig {
  std::string start_url;
  std::string mode;
  uint32_t max_pages = 0;
  uint64_t max_depth = 0;
  bool respect_robots_txt = false;
  uint64_t delay_ms = 0;
};

struct WebCrawlPage {
  std::string url;
  std::string title;
  std::string markdown;
  uint16_t status_code = 0;
  uint64_t word_count = 0;
  uint64_t chunk_count = 0;
  bool selected = false;
  std::string extractor;
  float confidence = 0.0f;
  std::vector<std::string> diagnostics;
};

struct WebCrawlImportInput {
  std::string knowledge_base_id;
  std::string start_url;
  std::vector<WebCrawlPage> pages;
};

/// A URL the crawl did not turn into a page, and why (a robots.txt rule, an
/// HTTP status, a refused redirect or address, a page over the size cap, a
/// transport failure), so the preview can say what happened to it.
struct SkippedPage {
  std::string url;
  std::string reason;
};

struct WebCrawlPreview {
  std::string start_url;
  std::vector<WebCrawlPage> pages;
  uint64_t skipped_count = 0;
  std::vector<SkippedPage> skipped;  // written after skippedCount as "skipped": [{url, reason}]
};

struct WebCrawlImportResult {
  std::vector<knowledge::KnowledgeDocument> documents;
  uint64_t chunk_count = 0;
};

// Readers take an object with every field present (other keys ignored) or
// an array of the field values in declaration order. Failures:
//   missing field `key`                      (the first in declaration order)
//   invalid type for `key`: <what came>, expected <what was wanted>
//   invalid value for `key`: <what came>, expected <the field's range>
//   invalid length <n>, expected struct <Name> with <k> elements  (too few)
//   invalid length <n>, expected fewer elements in array          (too many)
Result<WebCrawlConfig> read_config(const json& value);
Result<WebCrawlPage> read_page(const json& value);
Result<WebCrawlImportInput> read_import_input(const json& value);

/// Keys in field order; a confidence as the shortest decimal that reads
/// back as the same 32-bit float, null when not finite.
json page_to_json(const WebCrawlPage& page);
json preview_to_json(const WebCrawlPreview& preview);
json import_result_to_json(const WebCrawlImportResult& result);

/// The 32-bit value as its shortest round-tripping decimal (0.9f gives 0.9,
/// not the digits of its widening), null when not finite.
json float_to_json(float value);

}  // namespace web_import
