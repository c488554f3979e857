// veltrin-pdf-reader: the text of one PDF, page by page, on standard output
// (page_frames.h). The program starts it for every PDF it reads, confined,
// and kills it at its budget: a crafted page can keep the layout busy for
// minutes or take all memory, and neither may happen inside the program.
//
//   veltrin-pdf-reader --max-chars N --max-pages N --time-ms N
//                      --memory-bytes N --cpu-seconds N FILE
//
// It stops by itself between pages once its text holds more than max-chars
// characters (the last page cut so that it holds one more), after max-pages
// pages, or once time-ms have passed since the document opened (the first
// page is always read). It lowers its own memory and processor-time limits
// first, so it is bounded even where the kernel could not confine it.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "pdf_reader/page_frames.h"

namespace {

struct Options {
  uint64_t max_chars = 0;
  int max_pages = 0;
  int64_t time_ms = 0;
  uint64_t memory_bytes = 0;
  uint64_t cpu_seconds = 0;
  std::string file;
};

template <class Number>
bool read_number(std::string_view text, Number& out) {
  if (text.empty() || text.front() == '-' || text.front() == '+') return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

std::optional<Options> read_options(int argc, char** argv) {
  Options options;
  std::map<std::string_view, bool> seen;
  int i = 1;
  for (; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string_view value = argv[i + 1];
    bool ok = false;
    if (name == "--max-chars") ok = read_number(value, options.max_chars);
    if (name == "--max-pages") ok = read_number(value, options.max_pages);
    if (name == "--time-ms") ok = read_number(value, options.time_ms);
    if (name == "--memory-bytes") ok = read_number(value, options.memory_bytes);
    if (name == "--cpu-seconds") ok = read_number(value, options.cpu_seconds);
    if (!ok || seen[name]) return std::nullopt;
    seen[name] = true;
  }
  if (seen.size() != 5 || i + 1 != argc || argv[i][0] == '\0') return std::nullopt;
  options.file = argv[i];
  return options;
}

/// Lowers a limit to `value` (soft and hard, so nothing raises it again);
/// a limit already lower stays.
void lower_limit(int resource, uint64_t value) {
  struct rlimit limit {};
  if (::getrlimit(resource, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(value);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return;
  limit.rlim_cur = wanted;
  limit.rlim_max = wanted;
  (void)::setrlimit(resource, &limit);
}

/// Writes all of `bytes` to standard output; false once that fails (the
/// program went away: nothing more is wanted).
bool write_out(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

int refuse(const std::string& line, int code) {
  const std::string text = line + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  return code;
}

/// Characters of UTF-8 text: the bytes that begin one.
uint64_t char_count(std::string_view text) {
  uint64_t count = 0;
  for (unsigned char byte : text) count += (byte & 0xC0) != 0x80;
  return count;
}

/// The first `chars` characters of UTF-8 text.
std::string_view take_chars(std::string_view text, uint64_t chars) {
  size_t at = 0;
  for (uint64_t seen = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && seen++ == chars) break;
  }
  return text.substr(0, at);
}

int read_document(const Options& options) {
  // Poppler prints its parse complaints by itself; the program reports a
  // failure through the one line below instead.
  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(options.file));
  if (!document) {
    return refuse("PDF error: the file could not be opened or parsed as a PDF document", pdf_reader::kExitNotReadable);
  }
  if (document->is_locked()) return refuse("PDF error: the document is encrypted", pdf_reader::kExitNotReadable);
  const int total = document->pages();
  if (!write_out(pdf_reader::pages_frame(total))) return 0;
  const auto started = std::chrono::steady_clock::now();
  // Characters sent so far, a line feed between pages counted, as the
  // program joins them.
  uint64_t chars = 0;
  pdf_reader::Stop stop = pdf_reader::Stop::End;
  for (int i = 0; i < total; ++i) {
    if (i > 0 && chars > options.max_chars) {
      stop = pdf_reader::Stop::Chars;
      break;
    }
    if (i >= options.max_pages) {
      stop = pdf_reader::Stop::Pages;
      break;
    }
    if (i > 0 && std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(options.time_ms)) {
      stop = pdf_reader::Stop::Time;
      break;
    }
    std::unique_ptr<poppler::page> page(document->create_page(i));
    if (!page) return refuse("PDF error: page " + std::to_string(i + 1) + " could not be read", pdf_reader::kExitNotReadable);
    const poppler::byte_array utf8 = page->text().to_utf8();
    std::string_view text(utf8.data(), utf8.size());
    const uint64_t separator = i > 0 ? 1 : 0;
    // One character past what the caller keeps tells it the text was cut;
    // more would only fill the pipe.
    if (options.max_chars != UINT64_MAX) {
      const uint64_t room = options.max_chars + 1 > chars + separator ? options.max_chars + 1 - chars - separator : 0;
      text = take_chars(text, room);
    }
    chars += char_count(text) + separator;
    if (!write_out(pdf_reader::page_frame_head(text.size())) || !write_out(text)) return 0;
  }
  (void)write_out(pdf_reader::stop_frame(stop));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = read_options(argc, argv);
  if (!options) {
    return refuse(
        "usage: veltrin-pdf-reader --max-chars N --max-pages N --time-ms N --memory-bytes N --cpu-seconds N FILE",
        pdf_reader::kExitUsage);
  }
  lower_limit(RLIMIT_AS, options->memory_bytes);
  lower_limit(RLIMIT_CPU, options->cpu_seconds);
  lower_limit(RLIMIT_CORE, 0);
  try {
    return read_document(*options);
  } catch (const std::bad_alloc&) {
    return refuse("PDF error: out of memory", pdf_reader::kExitOutOfMemory);
  }
}
