// Speed of the local chunk search and of the index rebuild at 100,000 chunks.
// The chunks are generated (half English-like words, half Chinese, each
// vocabulary drawn with a Zipf distribution so that common words are common
// and most words are rare), about 1,000 characters each, and written through
// the real schema and its index triggers, a thousand rows to a statement with
// their words cut ahead on several threads (as the import writer does). Then:
//   - the time to write them (the index build through the triggers);
//   - the rebuild of an index made with FTS5's default tokenizer, as a
//     database of an older version has it (opening no longer waits for it),
//     while another connection writes a small row every 20 ms, as a window
//     in use does: how long those writes waited;
//   - p50, p95 and the slowest of 200 searches per kind of question: English
//     and Chinese questions that find chunks (of three words, and of five,
//     which are ranked by any of their words), questions whose words are in no
//     chunk (the substring fallback, which the index shows to be empty when
//     the question has a word between two others), one-word and unpunctuated
//     questions the index does not know (the fallback scans every chunk),
//     and the blank question (newest chunks).
//
// Usage: bench_search_speed [chunks] [--keep] [--no-rebuild] [--only TEXT]
// (default 100000 chunks)
// --keep builds the corpus once in <temp>/veltrin_search_speed_<chunks> and
// reuses it on later runs (a million chunks take many minutes to write);
// --no-rebuild skips the rebuild figure; --only runs just the kinds of
// question whose name holds TEXT (for a profiler).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/chunk_index.h"
#include "db/database.h"
#include "knowledge/chunk_search.h"
#include "platform/fts_word_tokenizer.h"
#include "platform/ids.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Common Chinese characters; words are pairs of them.
const char* const kHanzi =
    "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定"
    "行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因由其些"
    "然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公"
    "无系军很情者最立代想已通并提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知较将"
    "组见计别她手角期根论运农指几九区强放决西被干做必战先回则任取据处队南给色光门即保治北造百规热领七海口东导器压志世金"
    "增争济阶油思术极交受联什认六共权收证改清己美再采转更单风切打白教速花带安场身车例真务具万每目至达走积示议声报斗完类"
    "八离华名确才科张信马节话米整空元况今集温传土许步群广石记需段研界拉林律叫且究观越织装影算低持音众书布复容儿须际商非"
    "验连断深难近矿千周委素技备半办青省列习响约支般史感劳便团往酸历市克何除消构府称太准精值号率族维划选标写存候毛亲快效"
    "斯院查江型眼王按格养易置派层片始却专状育厂京识适属圆包火住调满县局照参红细引听该铁价严龙飞";

std::vector<std::string> hanzi() {
  std::vector<std::string> out;
  std::string all = kHanzi;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t start = pos;
    text::decode_at(all, pos);
    out.push_back(all.substr(start, pos - start));
  }
  return out;
}

struct Vocabulary {
  std::vector<std::string> words;
  std::discrete_distribution<size_t> zipf;

  explicit Vocabulary(std::vector<std::string> list) : words(std::move(list)) {
    std::vector<double> weights(words.size());
    for (size_t i = 0; i < words.size(); ++i) weights[i] = 1.0 / std::pow(static_cast<double>(i + 1), 1.07);
    zipf = std::discrete_distribution<size_t>(weights.begin(), weights.end());
  }
  const std::string& draw(std::mt19937& random) { return words[zipf(random)]; }
};

std::vector<std::string> english_words(std::mt19937& random, size_t count) {
  const char* const onsets[] = {"b", "c", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w",
                                "st", "tr", "pl", "gr", "ch", "sh", "th", "br", "cr"};
  const char* const vowels[] = {"a", "e", "i", "o", "u", "ai", "ea", "ou", "io"};
  const char* const codas[] = {"", "", "n", "r", "s", "t", "l", "nd", "ng", "ck"};
  std::vector<std::string> out;
  std::uniform_int_distribution<int> syllables(1, 4);
  for (size_t i = 0; i < count; ++i) {
    std::string word;
    for (int s = syllables(random); s > 0; --s) {
      word += onsets[random() % std::size(onsets)];
      word += vowels[random() % std::size(vowels)];
      word += codas[random() % std::size(codas)];
    }
    out.push_back(word);
  }
  return out;
}

std::vector<std::string> chinese_words(std::mt19937& random, size_t count) {
  std::vector<std::string> chars = hanzi();
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    size_t length = 1 + (random() % 10 < 7 ? 1 : (random() % 2 ? 0 : 2));
    std::string word;
    for (size_t c = 0; c < length; ++c) word += chars[random() % chars.size()];
    out.push_back(word);
  }
  return out;
}

std::string make_chunk(std::mt19937& random, Vocabulary& english, Vocabulary& chinese) {
  std::string content;
  for (int i = 0; i < 90; ++i) {
    content += english.draw(random);
    content += (i % 12 == 11) ? ". " : " ";
  }
  content += "\n\n";
  for (int i = 0; i < 170; ++i) {
    content += chinese.draw(random);
    if (i % 9 == 8) content += (i % 27 == 26) ? "。" : "，";
  }
  return content;
}

struct Figures {
  double p50, p95, worst;
};

Figures percentiles(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  auto at = [&](double q) { return times[std::min(times.size() - 1, static_cast<size_t>(q * times.size()))]; };
  return {at(0.5), at(0.95), times.back()};
}

/// The chunk insert for `rows` rows of (id, title, content, source, index).
std::string insert_sql(size_t rows) {
  std::string sql =
      "INSERT INTO knowledge_chunks (id, document_id, knowledge_base_id, title, content, original_content, source, "
      "chunk_index, enabled, created_at, updated_at) VALUES ";
  for (size_t r = 0; r < rows; ++r) {
    auto at = [&](int n) { return "?" + std::to_string(r * 5 + n); };
    sql += (r ? ", (" : "(") + at(1) + ", 'doc_bench', 'kb_default', " + at(2) + ", " + at(3) + ", " + at(3) + ", " +
           at(4) + ", " + at(5) + ", 1, " + at(5) + ", " + at(5) + ")";
  }
  return sql;
}

struct Row {
  std::string title, content;
};

/// Writes the rows in transactions of about 4 MB, a thousand rows to a
/// statement, their words cut ahead on several threads.
bool write_rows(const sqlite::Connection& db, std::vector<Row>& rows, size_t first_index) {
  constexpr size_t kPerStatement = 1000;
  const std::string source = "/data/knowledge/sources/kb_default/doc_bench/file.md";
  std::vector<std::string_view> texts{source};
  for (const auto& row : rows) {
    texts.push_back(row.title);
    texts.push_back(row.content);
  }
  const sqlite::PreparedTextSet prepared = sqlite::prepare_texts(texts);
  sqlite::PreparedTextsScope scope(&prepared);
  auto transaction = sqlite::Transaction::begin(db);
  if (!transaction.ok()) return false;
  for (size_t start = 0; start < rows.size(); start += kPerStatement) {
    const size_t n = std::min(kPerStatement, rows.size() - start);
    auto insert = db.prepare(insert_sql(n));
    if (!insert.ok()) return false;
    for (size_t r = 0; r < n; ++r) {
      const size_t i = first_index + start + r;
      const int b = static_cast<int>(r * 5);
      (void)insert->bind(b + 1, "chunk_" + std::to_string(i));
      (void)insert->bind(b + 2, rows[start + r].title);
      (void)insert->bind(b + 3, rows[start + r].content);
      (void)insert->bind(b + 4, source);
      (void)insert->bind(b + 5, static_cast<int64_t>(i));
    }
    auto ran = insert->run();
    if (!ran.ok()) {
      std::fprintf(stderr, "insert failed: %s\n", ran.error().c_str());
      return false;
    }
  }
  return transaction->commit().ok();
}

}  // namespace

int main(int argc, char** argv) {
  size_t chunk_count = 100000;
  bool keep = false;
  bool rebuild = true;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--keep") keep = true;
    else if (arg == "--no-rebuild") rebuild = false;
    else if (arg == "--only" && i + 1 < argc) only = argv[++i];
    else chunk_count = std::stoul(arg);
  }
  fs::path scratch = keep ? fs::temp_directory_path() / ("veltrin_search_speed_" + std::to_string(chunk_count))
                          : fs::temp_directory_path() / ids::new_prefixed_id("veltrin_search_speed");
  fs::create_directories(scratch);
  struct Cleanup {
    fs::path path;
    bool keep;
    ~Cleanup() {
      std::error_code ignored;
      if (!keep) fs::remove_all(path, ignored);
    }
  } cleanup{scratch, keep};
  const fs::path file = scratch / "veltrin.db";
  const fs::path complete = scratch / "complete";
  const bool reuse = keep && fs::exists(complete);

  auto opened = db::open_database(file);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  sqlite::Connection db = std::move(opened.value());
  // The index as the program writes it: the import writer stores these
  // settings before its first chunk.
  if (auto settings = db::use_chunk_index_settings(db); !settings.ok()) {
    std::fprintf(stderr, "%s\n", settings.error().c_str());
    return 1;
  }

  std::mt19937 random(20240611);
  Vocabulary english(english_words(random, 40000));
  Vocabulary chinese(chinese_words(random, 20000));

  if (reuse) {
    std::printf("%zu chunks: reusing the corpus in %s\n", chunk_count, scratch.c_str());
    // The questions come from the same distributions, not the same draws.
    random.seed(99);
  } else {
    auto made = db.exec_batch(
        "INSERT INTO knowledge_documents (id, knowledge_base_id, title, created_at, updated_at) "
        "VALUES ('doc_bench', 'kb_default', 'Bench', 1, 1)");
    if (!made.ok()) {
      std::fprintf(stderr, "%s\n", made.error().c_str());
      return 1;
    }
    auto start = Clock::now();
    size_t characters = 0;
    std::vector<Row> rows;
    size_t batch_bytes = 0;
    size_t written = 0;
    for (size_t i = 0; i < chunk_count; ++i) {
      std::string content = make_chunk(random, english, chinese);
      characters += text::char_count(content);
      std::string title = english.draw(random) + " " + chinese.draw(random);
      batch_bytes += content.size() + title.size();
      rows.push_back({std::move(title), std::move(content)});
      if (batch_bytes >= 4 * 1024 * 1024 || i + 1 == chunk_count) {
        if (!write_rows(db, rows, written)) return 1;
        written += rows.size();
        rows.clear();
        batch_bytes = 0;
      }
    }
    const double write_ms = ms_since(start);
    std::printf("%zu chunks, %.1f million characters: written with their index in %.1f s (%.0f chunks/s)\n",
                chunk_count, static_cast<double>(characters) / 1e6, write_ms / 1000,
                static_cast<double>(chunk_count) / (write_ms / 1000));
    if (keep) std::ofstream(complete) << "done\n";
  }
  if (rebuild) {
    // The database of an older version: same rows, default-tokenizer index.
    auto old = db.exec_batch(
        "DROP TABLE knowledge_chunks_fts; CREATE VIRTUAL TABLE knowledge_chunks_fts USING fts5(title, content, "
        "source, content=knowledge_chunks, content_rowid=rowid); "
        "INSERT INTO knowledge_chunks_fts(knowledge_chunks_fts) VALUES ('rebuild')");
    if (!old.ok()) {
      std::fprintf(stderr, "%s\n", old.error().c_str());
      return 1;
    }
    db = sqlite::Connection();
    auto start = Clock::now();
    auto reopened = db::open_database(file);
    if (!reopened.ok()) {
      std::fprintf(stderr, "%s\n", reopened.error().c_str());
      return 1;
    }
    std::printf("open with an old index: %.1f ms\n", ms_since(start));
    db = std::move(reopened.value());
    if (!db.exec_batch("CREATE TABLE IF NOT EXISTS bench_probe (n INTEGER)").ok()) return 1;
    std::atomic<bool> rebuilding{true};
    std::vector<double> waits;
    std::thread probe([&] {
      auto writer = db::open_plain_connection(file);
      if (!writer.ok()) return;
      for (int64_t n = 0; rebuilding.load(); ++n) {
        const auto begin = Clock::now();
        if (writer->execute("INSERT INTO bench_probe (n) VALUES (?1)", n).ok()) waits.push_back(ms_since(begin));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    start = Clock::now();
    auto rebuilt = db::rebuild_chunk_index(db);
    const double rebuild_ms = ms_since(start);
    rebuilding = false;
    probe.join();
    if (!rebuilt.ok()) {
      std::fprintf(stderr, "rebuild failed: %s\n", rebuilt.error().c_str());
      return 1;
    }
    std::printf("rebuild of the old index (beside it, in batches): %.1f s\n", rebuild_ms / 1000);
    if (!waits.empty()) {
      const Figures figures = percentiles(waits);
      std::printf("a small write meanwhile, %zu of them: p50 %.2f ms, p95 %.2f ms, max %.2f ms, over 50 ms: %td\n\n",
                  waits.size(), figures.p50, figures.p95, figures.worst,
                  std::count_if(waits.begin(), waits.end(), [](double ms) { return ms > 50.0; }));
    }
  }

  auto mid = [&](Vocabulary& vocabulary) -> const std::string& {
    return vocabulary.words[50 + random() % 5000];
  };
  auto absent = [&](size_t length) {
    std::string word;
    for (size_t i = 0; i < length; ++i) word += static_cast<char>('q' + random() % 3);
    return word + "xz";
  };
  struct Kind {
    const char* name;
    std::function<std::string()> make;
  };
  const std::vector<Kind> kinds = {
      {"English question with hits",
       [&] { return "How do I " + mid(english) + " the " + mid(english) + " of " + mid(english) + "?"; }},
      {"Chinese question with hits",
       [&] { return "如何" + mid(chinese) + mid(chinese) + "的" + mid(chinese) + "？"; }},
      {"English question of five words",
       [&] {
         return "How can I " + mid(english) + " a " + mid(english) + " " + mid(english) + " with the " +
                mid(english) + " " + mid(english) + "?";
       }},
      {"Chinese question of five words",
       [&] { return "怎样" + mid(chinese) + mid(chinese) + "的" + mid(chinese) + mid(chinese) + "和" + mid(chinese) + "？"; }},
      {"no word in any chunk, several runs",
       [&] { return "how to " + absent(4) + " " + absent(5) + " with " + absent(3) + "?"; }},
      {"no word in any chunk, Chinese (scan)", [&] { return std::string("怎么用龘靐齉？"); }},
      {"one unknown word (full scan)", [&] { return absent(6); }},
      {"blank (newest chunks)", [] { return std::string("  "); }},
      {"one common English word", [&] { return english.words[random() % 20]; }},
      {"common Chinese word pair", [&] { return chinese.words[random() % 20] + chinese.words[random() % 20]; }},
  };
  std::printf("%-40s %9s %9s %9s %6s\n", "question", "p50 ms", "p95 ms", "max ms", "hits");
  for (const auto& kind : kinds) {
    if (!only.empty() && std::string(kind.name).find(only) == std::string::npos) continue;
    std::vector<double> times;
    size_t with_hits = 0;
    const int runs = std::string(kind.name).find("scan") != std::string::npos ? 20 : 200;
    for (int i = 0; i < runs; ++i) {
      std::string question = kind.make();
      auto begin = Clock::now();
      auto found = knowledge::search_local_chunks(db, question, 6, {"kb_default"});
      times.push_back(ms_since(begin));
      if (!found.ok()) {
        std::fprintf(stderr, "search failed: %s\n", found.error().c_str());
        return 1;
      }
      if (!found->empty()) ++with_hits;
    }
    Figures figures = percentiles(times);
    std::printf("%-40s %9.2f %9.2f %9.2f %3zu/%zu\n", kind.name, figures.p50, figures.p95, figures.worst, with_hits,
                times.size());
  }
  return 0;
}
