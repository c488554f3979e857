// What reading a PDF through the confined reader program costs: wall time,
// the outcome, and the reader's peak address space and resident memory.
//   page-5k, page-10k  one page of 5,000 (10,000) overlapping text lines
//                      (66 KB, 131 KB deflated), read as an attachment
//                      (12,000 characters kept, 20 s budget). Left to run,
//                      5,000 lines take minutes of layout and hundreds of MB
//   pages-100          an ordinary PDF of 100 pages of 40 lines each, read
//                      whole, RUNS times: median and slowest
//   pages-100-open     the same with the reader left unconfined, as where
//                      the kernel cannot confine (what confinement costs)
//   pages-100-inline   the same read with poppler inside this process, as
//                      the program did before the reader became a program
//                      of its own (the comparison; nothing in the program
//                      parses a PDF in its own process now)
//
// Usage: bench_pdf_reader [case ...] (default: all). Environment: RUNS (20).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "knowledge/pdf_text.h"
#include "sandbox/confinement.h"
#include "support/pdf_pages.h"
#include "support/process_peaks.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

/// Characters and time an attachment keeps and spends (channels/attachments).
constexpr size_t kAttachmentChars = 12001;
constexpr std::chrono::milliseconds kAttachmentTime{20'000};

fs::path work_dir() {
  static fs::path dir = [] {
    fs::path made = fs::temp_directory_path() / ("veltrin-bench-pdf-" + std::to_string(::getpid()));
    fs::create_directories(made);
    return made;
  }();
  return dir;
}

fs::path written(const std::string& name, const std::string& pdf) {
  fs::path path = work_dir() / name;
  std::ofstream(path, std::ios::binary) << pdf;
  return path;
}

fs::path costly_page(int lines) {
  return written("page-" + std::to_string(lines) + ".pdf",
                 support::pages_pdf({support::overlapping_lines_stream(lines)}, {0}, true));
}

/// 100 pages, each its own 40 lines, as a report is written.
fs::path ordinary_pages() {
  std::vector<std::string> streams;
  std::vector<int> pages;
  for (int i = 0; i < 100; ++i) {
    std::string stream;
    for (int line = 0; line < 40; ++line) {
      stream += "BT /F1 10 Tf 50 " + std::to_string(760 - line * 18) + " Td (Page " + std::to_string(i + 1) +
                " line " + std::to_string(line + 1) + " of the harbour report with its figures set out) Tj ET\n";
    }
    streams.push_back(std::move(stream));
    pages.push_back(i);
  }
  return written("pages-100.pdf", support::pages_pdf(streams, pages, true));
}

std::string through_reader(const fs::path& pdf, size_t max_chars, std::chrono::milliseconds budget) {
  auto text = file_extract::extract_pdf_text(pdf, false, {max_chars, file_extract::kMaxPdfPages, budget});
  if (!text.ok()) return "error: " + text.error();
  return std::to_string(text->text.size()) + " bytes of text" + (text->stopped_early ? ", stopped early" : "");
}

/// The former in-process reading: every page's text through poppler here.
std::string inline_reading(const fs::path& pdf) {
  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(pdf.string()));
  if (!document) return "error: not a PDF";
  size_t bytes = 0;
  for (int i = 0; i < document->pages(); ++i) {
    std::unique_ptr<poppler::page> page(document->create_page(i));
    if (page) bytes += page->text().to_utf8().size();
  }
  return std::to_string(bytes) + " bytes of text";
}

/// One costly case: its wall time, outcome and the reader's peaks.
void measure_once(const std::string& name, const std::function<std::string()>& run) {
  support::ProcessPeaks peaks(file_extract::kPdfReaderName);
  const auto start = Clock::now();
  const std::string outcome = run();
  const double wall = bench::ms_since(start) / 1000.0;
  peaks.stop();
  std::printf("%-18s %7.1f s wall   reader peak %5.0f MB address space, %5.0f MB resident   %s\n", name.c_str(),
              wall, static_cast<double>(peaks.address_space()) / 1048576.0,
              static_cast<double>(peaks.resident()) / 1048576.0, outcome.c_str());
  std::fflush(stdout);
}

/// A quick case, RUNS times: median and slowest.
void measure_runs(const std::string& name, const std::function<std::string()>& run) {
  const char* runs_text = std::getenv("RUNS");
  const int runs = runs_text != nullptr ? std::max(1, std::atoi(runs_text)) : 20;
  std::vector<double> times;
  std::string outcome;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    outcome = run();
    times.push_back(bench::ms_since(start));
  }
  std::printf("%-18s %7.1f ms median %7.1f ms slowest of %d   %s\n", name.c_str(), bench::percentile(times, 0.5),
              bench::percentile(times, 1.0), runs, outcome.c_str());
  std::fflush(stdout);
}

struct Case {
  std::string name;
  std::function<void()> run;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Case> cases = {
      {"page-5k", [] { measure_once("page-5k", [] { return through_reader(costly_page(5000), kAttachmentChars, kAttachmentTime); }); }},
      {"page-10k", [] { measure_once("page-10k", [] { return through_reader(costly_page(10000), kAttachmentChars, kAttachmentTime); }); }},
      {"pages-100", [] {
         const fs::path pdf = ordinary_pages();
         measure_runs("pages-100", [pdf] { return through_reader(pdf, file_extract::kAllText, file_extract::kPdfTimeBudget); });
       }},
      {"pages-100-open", [] {
         const fs::path pdf = ordinary_pages();
         confinement::set_abi_for_testing(0);
         measure_runs("pages-100-open", [pdf] { return through_reader(pdf, file_extract::kAllText, file_extract::kPdfTimeBudget); });
         confinement::set_abi_for_testing(-1);
       }},
      {"pages-100-inline", [] {
         const fs::path pdf = ordinary_pages();
         measure_runs("pages-100-inline", [pdf] { return inline_reading(pdf); });
       }},
  };
  std::printf("reader: %s\n", file_extract::pdf_reader_program().c_str());
  for (const auto& c : cases) {
    bool wanted = argc == 1;
    for (int i = 1; i < argc; ++i) wanted = wanted || c.name == argv[i];
    if (wanted) c.run();
  }
  std::error_code ignored;
  fs::remove_all(work_dir(), ignored);
  return 0;
}
