// Storing the chosen pages of a preview as knowledge documents: per page a
// Markdown file with a front matter block under knowledge/sources, then one
// transaction with the document row of type 'web', its chunks and the
// base's time, on a connection of the import's own.
#pragma once

#include <filesystem>
#include <string>

#include "platform/json.h"
#include "platform/result.h"
#include "web_import/crawl_records.h"

struct AppState;

namespace web_import::command {

/// Imports the selected pages with non-blank Markdown, in input order, into
/// the trimmed base id ("kb_default" when blank). Fails with "No selected
/// web pages to import." before anything is opened, or with the first file
/// system or database error; the pages stored before it stay stored.
Result<WebCrawlImportResult> import_pages(const std::filesystem::path& database_file,
                                          const std::filesystem::path& data_dir, const WebCrawlImportInput& input);

/// The page file: front matter (source, start_url, crawled_at, status_code,
/// extractor, confidence with two decimals, diagnostics), a blank line and
/// the Markdown.
std::string page_file_content(const WebCrawlPage& page, const std::string& start_url, int64_t crawled_at);

/// The command: copies the paths out of the state and runs import_pages on
/// the blocking pool ("Web import task failed: ..." when that task throws).
Result<json> import_web_crawl(const AppState& state, const WebCrawlImportInput& input);

}  // namespace web_import::command
