// Throughput of the document import on plain-text files, the whole path of
// one import: the file check, extraction, chunking, the archive copy and the
// writer that stores the document with its chunks (full-text index
// included). Reports chunks per second over a batch of files of ordinary
// prose with headings, the shape of notes and manuals, imported one after
// another and several at once.
//
// Two more runs, chosen by their first argument instead of the benchmarks:
//   --corpus [files] [kb]   imports <files> Markdown files of <kb> KB each
//                           (default 2,000 of 200) through the real command,
//                           eight at a time, while a probe calls a reading
//                           and a writing command every 20 ms; prints the
//                           import rate and the probe's latencies.
//   --peak <MiB>            imports one text file of that size and prints
//                           the process's peak resident memory (VmHWM).
//   --peak-docx <MiB>       the same for a Word file whose text part
//                           inflates to that size (refused past the caps).
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "db/database.h"
#include "knowledge/document_import.h"
#include "platform/http_client.h"
#include "platform/ids.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "startup/register_commands.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/// A text of `sections` headed sections, each of a few paragraphs with
/// varied words, so the full-text index sees a realistic vocabulary.
std::string prose(int file, int sections) {
  static const char* words[] = {"archive", "budget", "customer", "delivery", "estimate", "feature", "growth",
                                "holiday", "invoice", "journey", "kitchen", "license", "meeting", "network",
                                "office", "project", "quarter", "report", "schedule", "travel", "update",
                                "vendor", "warehouse", "year", "zone", "季度", "报告", "客户"};
  // Counted from the array, so words can be added or removed without touching the draw below.
  constexpr size_t kWords = sizeof(words) / sizeof(words[0]);
  std::string text;
  // The file number is mixed into the seed, so a given number yields the same text in every run
  // while different files get different text.
  uint32_t state = 2166136261u ^ static_cast<uint32_t>(file);
  for (int s = 0; s < sections; ++s) {
    text += "## Section " + std::to_string(s + 1) + "\n\n";
    for (int p = 0; p < 4; ++p) {
      for (int w = 0; w < 70; ++w) {
        state = state * 1664525u + 1013904223u;
        // The word is picked from the upper 16 bits, because the low bits of a generator that
        // wraps at a power of two repeat after short cycles.
        text += words[(state >> 16) % kWords];
        // A full stop follows each twelfth word. A paragraph of 70 words gets five, after words
        // 12, 24, 36, 48 and 60, and its last ten words end without one.
        text += (w % 12 == 11) ? ". " : " ";
      }
      text += "\n\n";
    }
  }
  return text;
}

// Owns the folder that holds one run's inputs and database. `dir` gets its name before the
// constructor body runs, so the body can already create the input folder in it. Declare it before
// any connection to the database inside, so that the connection is closed first and the folder
// removed after it.
struct Scratch {
  fs::path dir = fs::temp_directory_path() / ids::new_prefixed_id("veltrin_bench");
  Scratch() { fs::create_directories(dir / "in"); }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// Points the import at the same database path that the callers have opened before. Nothing here
// creates the base `kb_default`, so it has to be there once the database is open.
knowledge::import_doc::ImportRequest request_for(const Scratch& scratch, const fs::path& input) {
  knowledge::import_doc::ImportRequest request;
  request.file = input;
  request.knowledge_base_id = "kb_default";
  request.database_file = scratch.dir / "veltrin.db";
  request.data_dir = scratch.dir;
  return request;
}

// `threads` counts the calling thread: with 1 no helper is started, with 8 there are seven
// helpers. The input files are written once, outside the timed loop, and each pass imports them
// all again into the same database.
void run_imports(benchmark::State& state, int threads) {
  const int files = static_cast<int>(state.range(0));
  const int sections = static_cast<int>(state.range(1));
  Scratch scratch;
  // The program keeps its shared connection open for its whole run; without
  // one, every import's connection would be the last to close and would
  // fold the whole write-ahead log back into the file each time.
  auto shared = db::open_database(scratch.dir / "veltrin.db");
  if (!shared.ok()) {
    state.SkipWithError(shared.error().c_str());
    return;
  }
  std::vector<fs::path> inputs;
  for (int f = 0; f < files; ++f) {
    inputs.push_back(scratch.dir / "in" / ("notes-" + std::to_string(f) + ".md"));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before an import can read it.
    std::ofstream(inputs.back()) << prose(f, sections);
  }

  // These totals run over all passes, to match the elapsed time of all passes by which the library
  // divides them for the rates.
  std::atomic<int64_t> chunks{0};
  std::atomic<int64_t> bytes{0};
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    // Starts again at 0 for each pass, so each pass goes through the whole batch.
    std::atomic<size_t> next{0};
    auto work = [&] {
      // The atomic increment gives each index to one thread alone. With 40 files the threads share
      // out 0 to 39, and each stops at the first index past the end. A failure elsewhere is
      // noticed between files; an import already under way is finished.
      for (size_t i = next++; i < inputs.size() && !failed; i = next++) {
        auto imported = knowledge::import_doc::import_file(request_for(scratch, inputs[i]));
        if (!imported.ok()) {
          failed = true;
          std::fprintf(stderr, "%s\n", imported.error().c_str());
          return;
        }
        chunks += imported->chunk_count;
        bytes += static_cast<int64_t>(fs::file_size(inputs[i]));
      }
    };
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads; ++t) helpers.emplace_back(work);
    // The calling thread works too and then joins the helpers, so the pass ends only when the last
    // import has ended and `work` may go out of scope.
    work();
    for (auto& helper : helpers) helper.join();
    if (failed) {
      state.SkipWithError("an import failed");
      break;
    }
  }
  state.counters["chunks"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(bytes);
}

void BM_ImportPlainText(benchmark::State& state) { run_imports(state, 1); }
void BM_ImportPlainTextEightAtOnce(benchmark::State& state) { run_imports(state, 8); }

// 40 files of 25 sections (about 50 KB and 50 chunks each), and 4 large
// files of 400 sections (about 0.8 MB and 800 chunks each).
BENCHMARK(BM_ImportPlainText)
    ->Args({40, 25})
    ->Args({4, 400})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();
// Real time matters here: by default the library goes by the main thread's CPU time, which would
// leave out what the helpers do.
BENCHMARK(BM_ImportPlainTextEightAtOnce)
    ->Args({40, 25})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();

// ---- the Markdown corpus under a command probe ---------------------------------

/// Markdown of about `bytes` bytes: headings, paragraphs of Zipf-drawn words
/// (a vocabulary of 20,000, a tenth of them Chinese), now and then a list or
/// a fenced block.
std::string markdown(std::mt19937& random, size_t bytes, const std::vector<std::string>& vocabulary,
                     std::discrete_distribution<size_t>& zipf) {
  std::string text = "# Notes " + std::to_string(random() % 100000) + "\n\n";
  int section = 0;
  // The size is checked before a section or paragraph is begun, not within it, so the text runs
  // past `bytes` by the rest of the last piece.
  while (text.size() < bytes) {
    text += "## Part " + std::to_string(++section) + "\n\n";
    for (int p = 0; p < 5 && text.size() < bytes; ++p) {
      // Gives 40 to 159 words. Every draw advances the shared generator, so adding or reordering
      // draws changes all the text that follows, in later files too.
      const int length = 40 + static_cast<int>(random() % 120);
      for (int w = 0; w < length; ++w) {
        text += vocabulary[zipf(random)];
        text += (w % 14 == 13) ? ". " : " ";
      }
      text += "\n\n";
      if (random() % 7 == 0) text += "- " + vocabulary[zipf(random)] + "\n- " + vocabulary[zipf(random)] + "\n\n";
      if (random() % 11 == 0) text += "```\nrun --" + vocabulary[zipf(random)] + " 42\n```\n\n";
    }
  }
  return text;
}

// Builds 18,000 words of one to three syllables and 2,000 of two Chinese characters. Entries can
// repeat: 20 syllables allow at most 20 + 400 + 8,000 = 8,420 different words, so the number of
// distinct words is below the length of the list.
std::vector<std::string> corpus_vocabulary(std::mt19937& random) {
  const char* const syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pa", "qu", "den",
                                   "tor", "lin", "mar", "sel", "gra", "pho", "str", "ent"};
  const std::u32string hanzi = U"的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定行学法所民得经";
  std::vector<std::string> words;
  for (int i = 0; i < 18000; ++i) {
    std::string word;
    for (int s = 1 + static_cast<int>(random() % 3); s > 0; --s) word += syllables[random() % std::size(syllables)];
    words.push_back(word);
  }
  for (int i = 0; i < 2000; ++i) {
    std::string word;
    for (int c = 0; c < 2; ++c) text::append_utf8(word, hanzi[random() % hanzi.size()]);
    words.push_back(word);
  }
  // The position in this list later decides how often a word is drawn. Without the shuffle the
  // Chinese words would all sit at the rare end.
  std::shuffle(words.begin(), words.end(), random);
  return words;
}

/// The window as the import command needs it: the open-file dialog answers
/// the next file of the corpus.
class CorpusShell : public Shell {
 public:
  explicit CorpusShell(std::vector<fs::path> files) : files_(files.begin(), files.end()) {}
  void emit(const std::string&, const json&) override {}
  // There is no main loop here, so the task runs at once on the calling thread.
  void post_to_main(std::function<void()> task) override { task(); }
  bool window_exists(const std::string&) override { return true; }
  bool window_visible(const std::string&) override { return true; }
  void show_window(const std::string&) override {}
  void focus_window(const std::string&) override {}
  void listen(const std::string&, std::function<void(const json&)>) override {}
  // Several imports may ask at once, hence the lock. Each file is taken off the queue as it is
  // handed out, so no two imports get the same one. An empty answer means that the corpus is used
  // up, which the importers in run_corpus see as a null result.
  std::vector<std::string> pick_files(const FileDialogRequest&) override {
    std::lock_guard lock(mutex_);
    if (files_.empty()) return {};
    std::string next = files_.front().string();
    files_.pop_front();
    return {next};
  }
  std::optional<std::string> pick_folder(const FileDialogRequest&) override { return std::nullopt; }
  std::optional<std::string> pick_save_path(const FileDialogRequest&) override { return std::nullopt; }

 private:
  std::mutex mutex_;
  std::deque<fs::path> files_;
};

// Turns the dispatcher's callback into a blocking call. The callback shares ownership of the
// promise, so it can be copied and the promise lives as long as it does. For an unknown command
// the function returns without waiting, since no answer would arrive.
Result<json> call(const app::Dispatcher& dispatcher, const std::string& name, const json& args) {
  auto answered = std::make_shared<std::promise<Result<json>>>();
  auto future = answered->get_future();
  if (!dispatcher.invoke(name, args, [answered](Result<json> answer) { answered->set_value(std::move(answer)); })) {
    return fail("unknown command " + name);
  }
  return future.get();
}

struct Latencies {
  std::vector<double> ms;
  // Sorts the samples in place, so call it only when nothing adds to them any more. A percentile
  // is the sample at q times the count, rounded down: with 150 samples p50 is index 75 and p99
  // index 148. The clamp keeps the index inside the list.
  void print(const char* name) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))]; };
    size_t over = static_cast<size_t>(std::count_if(ms.begin(), ms.end(), [](double v) { return v > 50; }));
    std::printf("%-22s %6zu calls  p50 %6.2f ms  p99 %7.2f ms  max %7.2f ms  over 50 ms: %zu\n", name, ms.size(),
                at(0.5), at(0.99), ms.back(), over);
  }
};

int run_corpus(int files, int kb) {
  Scratch scratch;
  // A fixed seed, so the same arguments give the same corpus with the same standard library.
  std::mt19937 random(4242);
  std::vector<std::string> vocabulary = corpus_vocabulary(random);
  std::vector<double> weights(vocabulary.size());
  // The weight falls with the rank: 1 for the first word, about 0.48 for the second and 0.085 for
  // the tenth. The distribution scales the weights itself, so they need not add up to 1.
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / std::pow(static_cast<double>(i + 1), 1.07);
  std::discrete_distribution<size_t> zipf(weights.begin(), weights.end());
  std::vector<fs::path> inputs;
  int64_t total_bytes = 0;
  for (int f = 0; f < files; ++f) {
    inputs.push_back(scratch.dir / "in" / ("note-" + std::to_string(f) + ".md"));
    std::string text = markdown(random, static_cast<size_t>(kb) * 1024, vocabulary, zipf);
    total_bytes += static_cast<int64_t>(text.size());
    std::ofstream(inputs.back(), std::ios::binary) << text;
  }
  const fs::path db_file = scratch.dir / "veltrin.db";
  auto opened = db::open_database(db_file);
  auto client = http::Client::create();
  if (!opened.ok() || !client.ok()) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  // The state is filled in by hand with what is set up here: the open connection, the paths in
  // both forms and the HTTP client.
  auto state = std::make_shared<AppState>();
  *state->db.lock().value() = opened.take_value();
  state->db_file = db_file;
  state->db_path = paths::display(db_file);
  state->data_dir_path = scratch.dir;
  state->data_dir = paths::display(scratch.dir);
  state->http_client = client.value();
  auto shell = std::make_shared<CorpusShell>(inputs);
  app::AppHandle app(shell);
  app.manage(state);
  app::Dispatcher dispatcher(startup::build_command_table(), app);

  std::atomic<bool> importing{true};
  // Only the probe thread writes to these until it is joined, and they are printed after that, so
  // they need no lock.
  Latencies reads, writes;
  std::thread probe([&] {
    bool flip = false;
    while (importing) {
      auto start = Clock::now();
      auto read = call(dispatcher, "get_run_view_mode", json::object());
      reads.ms.push_back(ms_since(start));
      start = Clock::now();
      // The mode alternates, beginning with "compact", so each save stores a value other than the
      // one before.
      auto written = call(dispatcher, "save_run_view_mode", {{"mode", (flip = !flip) ? "compact" : "detailed"}});
      writes.ms.push_back(ms_since(start));
      if (!read.ok() || !written.ok()) std::fprintf(stderr, "probe failed: %s\n", (read.ok() ? written : read).error().c_str());
      // The pause comes after both calls, so slow commands also make the samples fewer.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  const auto start = Clock::now();
  std::atomic<int64_t> chunks{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> importers;
  // Each thread waits for its answer before it asks again, so at most eight imports are under way
  // at a time.
  for (int t = 0; t < 8; ++t) {
    importers.emplace_back([&] {
      for (;;) {
        auto answer = call(dispatcher, "import_knowledge_document", {{"knowledgeBaseId", "kb_default"}});
        if (!answer.ok()) {
          ++failures;
          std::fprintf(stderr, "import failed: %s\n", answer.error().c_str());
          // A file that was handed out has left the shell's queue, so asking again moves on to the
          // next one instead of repeating the failed import.
          continue;
        }
        if (answer->is_null()) return;  // no file left
        chunks += answer->value("chunkCount", int64_t{0});
      }
    });
  }
  for (auto& importer : importers) importer.join();
  // The time is taken before the probe is stopped, so the probe's last round and its pause don't
  // count towards the import rate.
  const double seconds = ms_since(start) / 1000;
  // Must come before the join, as the probe loops until this flag is cleared.
  importing = false;
  probe.join();
  std::printf("%d files of %d KB (%.0f MB): imported in %.1f s, %.1f MB/s, %.0f chunks/s (%lld chunks, %d failed)\n",
              files, kb, static_cast<double>(total_bytes) / 1e6, seconds,
              static_cast<double>(total_bytes) / 1e6 / seconds, static_cast<double>(chunks) / seconds,
              static_cast<long long>(chunks.load()), failures.load());
  reads.print("reading command");
  writes.print("writing command");
  // Only failed imports set the exit status; a failed probe call is just printed.
  return failures == 0 ? 0 : 1;
}

// ---- peak memory ------------------------------------------------------------------

long peak_kib() {
  // Reads the kernel's high-water mark of resident memory. The label is six characters long, and
  // stol skips the blanks after it and stops at the unit, so "VmHWM:   123456 kB" gives 123456.
  // Returns -1 if there is no such line.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Writes a zip with one entry made of a single repeated paragraph, which packs very small and
// inflates to about the size asked for. Only whole paragraphs of 1,033 bytes are written: 1 MiB
// gives 1,015 of them, or 1,048,495 bytes.
void write_docx(const fs::path& file, size_t inflated_bytes) {
  archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  archive_write_open_filename(writer, file.c_str());
  const std::string piece = "<w:p><w:r><w:t>" + std::string(1000, 'a') + "</w:t></w:r></w:p>";
  const size_t pieces = inflated_bytes / piece.size();
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "word/document.xml");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  // The size is declared before the data, so it has to equal what the loop below writes; both come
  // from `pieces`.
  archive_entry_set_size(entry, static_cast<la_int64_t>(piece.size() * pieces));
  archive_write_header(writer, entry);
  for (size_t i = 0; i < pieces; ++i) archive_write_data(writer, piece.data(), piece.size());
  archive_entry_free(entry);
  archive_write_close(writer);
  archive_write_free(writer);
}

// A refused import is a result to print, not an error: the exit status is 1 only when the database
// can't be opened.
int run_peak(size_t mib, bool docx) {
  Scratch scratch;
  auto shared = db::open_database(scratch.dir / "veltrin.db");
  if (!shared.ok()) return 1;
  fs::path input = scratch.dir / "in" / (docx ? "big.docx" : "big.md");
  if (docx) {
    write_docx(input, mib * 1024 * 1024);
  } else {
    std::ofstream out(input, std::ios::binary);
    // Writes the text piece by piece, so the whole of it is never in memory before the import;
    // otherwise the peak would include it. The size is checked between pieces, so the file ends up
    // to one piece over.
    for (int f = 0; static_cast<size_t>(out.tellp()) < mib * 1024 * 1024; ++f) out << prose(f, 50);
  }
  // The mark covers the process's whole life, set-up included. This earlier reading shows how much
  // of the final peak was reached before the import began.
  const long before = peak_kib();
  const auto start = Clock::now();
  auto imported = knowledge::import_doc::import_file(request_for(scratch, input));
  std::printf("%s of %zu MiB (file %.1f MB): %s in %.1f s; peak resident memory %.0f MB (%.0f MB before)\n",
              docx ? "Word file inflating" : "text file", mib, static_cast<double>(fs::file_size(input)) / 1e6,
              imported.ok() ? ("imported, " + std::to_string(imported->chunk_count) + " chunks").c_str()
                            : ("refused: " + imported.error()).c_str(),
              ms_since(start) / 1000, static_cast<double>(peak_kib()) / 1024, static_cast<double>(before) / 1024);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The extra modes are dealt with before the benchmark library sees the arguments, as it would
  // reject them as unrecognized. A peak mode without a size falls through to the library and ends
  // that way, with status 1.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--corpus") {
    return run_corpus(argc > 2 ? std::atoi(argv[2]) : 2000, argc > 3 ? std::atoi(argv[3]) : 200);
  }
  if ((mode == "--peak" || mode == "--peak-docx") && argc > 2) {
    return run_peak(static_cast<size_t>(std::stoul(argv[2])), mode == "--peak-docx");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
