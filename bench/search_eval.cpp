// Retrieval quality of the local chunk search on a bilingual corpus: the
// Debian Reference and the translated sections of the Debian Administrator's
// Handbook, in English and in Chinese, as Debian packages ship them. Every
// section becomes a Markdown file that goes through the real document import
// into a knowledge base of its language; the questions of
// bench/search_eval/questions.tsv (written as a user would ask, each labelled
// with the sections that answer it) are then put to the search of this
// program and to the search as it was before word segmentation (FTS5's
// default tokenizer and the query split at spaces and ASCII punctuation).
//
// Prints recall@1, recall@5 and MRR@10 per language and method (a hit is a
// returned chunk of a labelled section), a few variants of the new search
// that show what each of its choices is worth, and the questions the new
// search still misses in its top five.
//
// Needs the packages debian-reference-en, debian-reference-zh-cn and
// debian-handbook; without them it says so and exits 0.
//
// Usage: bench_search_eval [questions.tsv] [--all-misses]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include <unistd.h>

#include "db/database.h"
#include "knowledge/chunk_search.h"
#include "knowledge/document_import.h"
#include "knowledge/stop_words.h"
#include "platform/ids.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "platform/word_segmenter.h"
#include "web_import/html_scan.h"

namespace fs = std::filesystem;

namespace {

// Both editions of the reference share one folder and differ by the suffix in the file name, while
// the handbook has a subfolder per language. main checks that these paths exist before anything is
// read from them.
const fs::path kReferenceDir = "/usr/share/debian-reference";
const fs::path kHandbookDir = "/usr/share/doc/debian-handbook/html";

// Handbook pages whose Chinese translation is (nearly) complete; most other
// pages of the zh-CN edition are still largely in English.
const char* const kHandbookPages[] = {
    "administration-interfaces", "after-first-boot", "apt-frontends", "apt-get",
    "asynchronous-task-scheduling-anacron", "automatic-upgrades", "becoming-package-maintainer", "book-structure",
    "common-procedures", "creating-accounts", "follow-debian-news", "foundation-documents", "hostname-name-service",
    "hotplug", "how-to-migrate", "http-web-server", "installation-steps", "main-desktop-tools", "master-plan",
    "network-config", "nfs-file-server", "power-management", "quotas", "regular-upgrades", "release-lifecycle",
    "role-of-distributions", "selected-approach", "setup-apt-package-repository", "syslog", "ubuntu",
    "user-group-databases", "who-is-this-book-for", "why-debian", "why-gnu-linux",
};

// One section of the documentation in one language. The key carries no language, which lets a
// single label in the questions file stand for the English and the Chinese text alike.
struct Section {
  std::string key;    // "ref:<anchor>" or "hb:<page>", the same in both languages
  std::string title;  // the heading as the page shows it
  std::string markdown;
};

// One question in both languages. Its answers are section keys as in Section::key, and a hit on
// one of them is enough; main picks en or zh to match the knowledge base it searches.
struct Question {
  std::string id;
  std::set<std::string> answers;
  std::string en;
  std::string zh;
};

// A file that cannot be opened gives an empty string, not an error. A missing reference chapter
// therefore has no headings to find and adds no sections.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Keeps the characters outside angle brackets. Entities are decoded after the tags are gone,
// because an escaped bracket would otherwise be taken for a tag: "<b>a &lt; b</b>" becomes "a &lt;
// b" and then "a < b".
std::string strip_tags(const std::string& html) {
  std::string out;
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') in_tag = true;
    else if (c == '>') in_tag = false;
    else if (!in_tag) out.push_back(c);
  }
  return text::trim(web_import::extract::html::decode_entities(out));
}

// Cuts chapters 1 to 12 (ch01.en.html and so on) at their h2 headings. A section runs from its
// heading to the next h2, so deeper headings stay inside it, and the last one runs to the end of
// the page.
std::vector<Section> reference_sections(const std::string& suffix) {
  std::vector<Section> sections;
  const std::string marker = "<h2 class=\"title\">";
  for (int chapter = 1; chapter <= 12; ++chapter) {
    char name[32];
    std::snprintf(name, sizeof name, "ch%02d.%s.html", chapter, suffix.c_str());
    std::string page = read_file(kReferenceDir / name);
    std::vector<size_t> starts;
    // The positions come out in ascending order, which lets the loop below take the next start as
    // the end of the current section.
    for (size_t at = page.find(marker); at != std::string::npos; at = page.find(marker, at + 1)) starts.push_back(at);
    for (size_t i = 0; i < starts.size(); ++i) {
      size_t end = i + 1 < starts.size() ? starts[i + 1] : page.size();
      std::string part = page.substr(starts[i], end - starts[i]);
      // The key is the first id found after the start of the heading tag, and the 4 is the length
      // of id=" with its quote. When there is no id, id_at + 4 wraps round to 3 and id_end may
      // still be a real position, so id_at needs its own test below.
      size_t id_at = part.find("id=\"");
      size_t id_end = part.find('"', id_at + 4);
      size_t heading_end = part.find("</h2>");
      if (id_at == std::string::npos || id_end == std::string::npos || heading_end == std::string::npos) continue;
      sections.push_back({"ref:" + part.substr(id_at + 4, id_end - id_at - 4),
                          strip_tags(part.substr(0, heading_end)),
                          web_import::extract::html::html_to_markdown(part)});
    }
  }
  return sections;
}

// Reads the listed pages of one edition. A page that this edition lacks, or whose layout does not
// fit, is left out quietly, so the two languages can end up with different numbers of sections.
std::vector<Section> handbook_sections(const std::string& language) {
  std::vector<Section> sections;
  for (const char* page : kHandbookPages) {
    fs::path file = kHandbookDir / language / ("sect." + std::string(page) + ".html");
    if (!fs::exists(file)) continue;
    std::string html = read_file(file);
    // The tag is searched without its closing bracket so that attributes do not hide it;
    // title_open then finds where the text begins.
    size_t title_at = html.find("<title");
    size_t title_open = html.find('>', title_at);
    size_t title_end = html.find("</title>", title_open);
    size_t body = html.find("<div class=\"section\">");
    // Searching from the end finds the last navigation list, so one placed above the section does
    // not cut it short. The text kept lies between the first section div and that list.
    size_t nav = html.rfind("<ul class=\"docnav\">");
    if (title_at == std::string::npos || body == std::string::npos || nav == std::string::npos || nav < body) continue;
    sections.push_back({"hb:" + std::string(page), strip_tags(html.substr(title_open + 1, title_end - title_open - 1)),
                        web_import::extract::html::html_to_markdown(html.substr(body, nav - body))});
  }
  return sections;
}

// Reads rows of four tab-separated fields: id, comma-separated section keys, English text, Chinese
// text. Empty lines and lines starting with # are skipped, and a file that cannot be opened gives
// an empty list, which main treats as an error.
std::vector<Question> read_questions(const fs::path& path) {
  std::vector<Question> questions;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream row(line);
    std::string field;
    while (std::getline(row, field, '\t')) fields.push_back(field);
    // getline yields no field after a trailing tab, so a row whose Chinese text is empty counts
    // three fields and is skipped here too.
    if (fields.size() != 4) {
      std::cerr << "skipping a malformed question line: " << line << "\n";
      continue;
    }
    Question question{fields[0], {}, fields[2], fields[3]};
    // The keys are split at commas without trimming. A space after a comma becomes part of the
    // key, which then matches no section, and main reports it as missing.
    std::stringstream answers(fields[1]);
    while (std::getline(answers, field, ',')) question.answers.insert(field);
    questions.push_back(std::move(question));
  }
  return questions;
}

// ---- searches under comparison -----------------------------------------------

using Search = std::function<Result<std::vector<knowledge::KnowledgeChunk>>(const std::string& query,
                                                                            const std::string& base)>;

// How many chunks a search may return. It is the 10 of MRR@10: an answer further down is not seen
// and scores as a miss.
constexpr int64_t kDepth = 10;

// read_rows takes the chunk id and the document id by position, so these two must stay first in
// the list.
const char* const kColumns =
    "c.id, c.document_id, c.knowledge_base_id, c.title, c.content, c.original_content, c.source, c.page_number, "
    "c.chunk_index, c.enabled, c.created_at, c.updated_at";

// Fills in just the two ids. Scoring needs nothing more than documentId, which leads to the
// section through Corpus::keys; the other fields of the chunk keep their defaults.
Result<std::vector<knowledge::KnowledgeChunk>> read_rows(sqlite::Statement& statement) {
  std::vector<knowledge::KnowledgeChunk> chunks;
  while (TRY(statement.step())) {
    knowledge::KnowledgeChunk chunk;
    chunk.id = statement.column_text(0);
    chunk.documentId = statement.column_text(1);
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

// Runs a query whose placeholders follow a fixed order: ?1 the match expression or LIKE pattern,
// ?2 the knowledge base, ?3 the row limit. SQL passed in here must use these numbers.
Result<std::vector<knowledge::KnowledgeChunk>> run_statement(const sqlite::Connection& db, const std::string& sql,
                                                              const std::string& first, const std::string& base) {
  auto statement = TRY(db.prepare(sql));
  TRY(statement.bind(1, first));
  TRY(statement.bind(2, base));
  TRY(statement.bind(3, kDepth));
  return read_rows(statement);
}

// The fallback shared by old_search and variant_search: enabled chunks that contain the whole
// query as one piece of text, most recently updated first, without ranking. An empty query gives
// the pattern %%, which matches whatever text is there, so the newest chunks come back.
Result<std::vector<knowledge::KnowledgeChunk>> substring_match(const sqlite::Connection& db, const std::string& query,
                                                                const std::string& base) {
  return run_statement(db,
                       std::string("SELECT ") + kColumns +
                           " FROM knowledge_chunks c WHERE c.enabled = 1 AND c.knowledge_base_id IN (?2) AND "
                           "(c.title LIKE ?1 OR c.content LIKE ?1 OR c.source LIKE ?1) ORDER BY c.updated_at DESC "
                           "LIMIT ?3",
                       "%" + query + "%", base);
}

/// The search as it was: tokens split at white space and ASCII punctuation,
/// the first eight quoted and joined by OR, plain bm25, then the substring.
Result<std::vector<knowledge::KnowledgeChunk>> old_search(const sqlite::Connection& db, const std::string& query,
                                                           const std::string& base) {
  std::string trimmed = text::trim(query);
  std::vector<std::string> tokens;
  std::string current;
  size_t pos = 0;
  // Quoting makes FTS5 read a token as text, so a word such as OR or NOT is not an operator. The
  // double quote is itself among the separators below, so no token can contain one. Past eight
  // tokens the word is dropped but current is still cleared.
  auto flush = [&] {
    if (!current.empty() && tokens.size() < 8) tokens.push_back("\"" + current + "\"");
    current.clear();
  };
  while (pos < trimmed.size()) {
    // decode_at moves pos past one character, so here marks where its bytes begin and the whole
    // character is copied. Chinese text without spaces or ASCII punctuation therefore stays one
    // long token, while "apt-get install" gives apt, get and install.
    size_t here = pos;
    char32_t c = text::decode_at(trimmed, pos);
    bool punctuation = (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
                       (c >= 0x7B && c <= 0x7E);
    if (punctuation || text::is_unicode_whitespace(c)) {
      flush();
    } else {
      current += trimmed.substr(here, pos - here);
    }
  }
  // The trimmed text usually ends in a word with no separator after it, so the last token has to
  // be pushed here.
  flush();
  std::string expression;
  for (const auto& token : tokens) expression += (expression.empty() ? "" : " OR ") + token;
  if (!expression.empty()) {
    // bm25 in FTS5 gives better matches lower values, so ascending order puts the best chunk
    // first. The index row and its chunk are joined by rowid.
    auto ranked = TRY(run_statement(db,
                                    std::string("SELECT ") + kColumns +
                                        " FROM knowledge_chunks_fts f JOIN knowledge_chunks c ON c.rowid = f.rowid "
                                        "WHERE knowledge_chunks_fts MATCH ?1 AND c.enabled = 1 AND "
                                        "c.knowledge_base_id IN (?2) ORDER BY bm25(knowledge_chunks_fts) LIMIT ?3",
                                    expression, base));
    // An empty ranking falls through to the substring search, as does a query made of punctuation
    // alone, which leaves no tokens to match.
    if (!ranked.empty()) return ranked;
  }
  return substring_match(db, trimmed, base);
}

/// The new search with its choices open, to measure what each is worth.
struct Variant {
  // The defaults are the program's own constants, so a variant in main names just the settings it
  // changes and keeps the rest equal to the real search.
  std::string name;
  // Counts the distinct words put into the query, after stop words and repeats are dropped.
  size_t cap = knowledge::kMaxQueryTokens;
  bool stop_words = true;
  double title = knowledge::kTitleWeight;
  double content = knowledge::kContentWeight;
  double source = knowledge::kSourceWeight;
};

// Follows the same path as old_search, but takes its words from the segmenter and gives the index
// columns separate weights. The index it runs on is the caller's choice, which is how the variant
// without stemming is made.
Result<std::vector<knowledge::KnowledgeChunk>> variant_search(const sqlite::Connection& db, const Variant& variant,
                                                               const std::string& query, const std::string& base) {
  std::string trimmed = text::trim(query);
  std::vector<std::string> tokens;
  std::unordered_set<std::string> seen;
  // Returning from the callback skips one word. A word enters seen after the stop word test, and
  // stop words and repeats use up none of the cap: with a cap of 2, the ordinary words "disk disk
  // quota mount" give disk and quota.
  words::segment(trimmed, [&](const words::Word& word) {
    std::string folded(word.folded);
    if (tokens.size() >= variant.cap) return;
    if (variant.stop_words && knowledge::is_stop_word(folded)) return;
    if (!seen.insert(folded).second) return;
    tokens.push_back("\"" + folded + "\"");
  });
  std::string expression;
  for (const auto& token : tokens) expression += (expression.empty() ? "" : " OR ") + token;
  if (!expression.empty()) {
    // The weights are written into the SQL in the order of the index columns: title, content,
    // source. They come from the Variant, while the words of the question are bound as a
    // parameter.
    char weights[96];
    std::snprintf(weights, sizeof weights, "%g, %g, %g", variant.title, variant.content, variant.source);
    auto ranked = TRY(run_statement(db,
                                    std::string("SELECT ") + kColumns +
                                        " FROM knowledge_chunks_fts f JOIN knowledge_chunks c ON c.rowid = f.rowid "
                                        "WHERE knowledge_chunks_fts MATCH ?1 AND c.enabled = 1 AND "
                                        "c.knowledge_base_id IN (?2) ORDER BY bm25(knowledge_chunks_fts, " +
                                        weights + ") LIMIT ?3",
                                    expression, base));
    if (!ranked.empty()) return ranked;
  }
  return substring_match(db, trimmed, base);
}

// ---- scoring -------------------------------------------------------------------

struct Score {
  // These are sums over the questions; print_row turns them into averages.
  double at1 = 0, at5 = 0, mrr = 0;
  size_t questions = 0;
};

/// Rank (from 1) of the first chunk of an answering section, 0 when none of
/// the first kDepth is one.
size_t first_hit(const std::vector<knowledge::KnowledgeChunk>& chunks, const std::map<std::string, std::string>& keys,
                 const std::set<std::string>& answers) {
  // A document without a known section is passed over but still takes up its rank. Later chunks of
  // an answering section make no difference once the first is found.
  for (size_t i = 0; i < chunks.size(); ++i) {
    auto key = keys.find(chunks[i].documentId);
    if (key != keys.end() && answers.contains(key->second)) return i + 1;
  }
  return 0;
}

// Rank 0 raises the question count and nothing else, so a miss lowers the averages. Ranks 1, 4 and
// 0 give at1 = 1, at5 = 2 and mrr = 1.25, printed as 0.333, 0.667 and 0.417.
void add(Score& score, size_t rank) {
  ++score.questions;
  if (rank == 1) score.at1 += 1;
  if (rank >= 1 && rank <= 5) score.at5 += 1;
  if (rank >= 1) score.mrr += 1.0 / static_cast<double>(rank);
}

// The divisor is at least 1, so a score without questions prints zeros. The column widths match
// those of the heading printed in main.
void print_row(const std::string& method, const std::string& language, const Score& score) {
  const double n = static_cast<double>(std::max<size_t>(score.questions, 1));
  std::printf("%-34s %-3s %9.3f %9.3f %9.3f %5zu\n", method.c_str(), language.c_str(), score.at1 / n, score.at5 / n,
              score.mrr / n, score.questions);
}

// Finds the questions beside this source file, so the benchmark can be started from another
// working directory.
fs::path default_questions() {
  fs::path source = __FILE__;
  if (source.is_relative()) {
    // A relative __FILE__ is relative to the build folder, where the
    // benchmark binaries live.
    std::error_code error;
    // A binary at /b/bench_search_eval with a __FILE__ of ../bench/search_eval.cpp gives
    // /b/../bench/search_eval/questions.tsv. If the link cannot be read, the path is empty and
    // source stays relative to the working directory.
    fs::path binary = fs::read_symlink("/proc/self/exe", error);
    source = binary.parent_path() / source;
  }
  return source.parent_path() / "search_eval" / "questions.tsv";
}

// Filled by import_language for both languages. It leads from a returned chunk's document to the
// section key that the questions are labelled with.
struct Corpus {
  std::map<std::string, std::string> keys;  // document id -> section key
  std::map<std::string, std::string> titles;
  size_t chunks = 0;
};

// Writes the sections out as Markdown files, imports them one by one and records which document
// came from which section. The first failed import ends it with the section's key in the error.
Status import_language(const fs::path& scratch, const fs::path& db_file, const std::string& base,
                             const std::vector<Section>& sections, bool is_zh, Corpus& corpus) {
  fs::path folder = scratch / base;
  fs::create_directories(folder);
  for (const auto& section : sections) {
    std::string name = section.title;
    // A slash in a title would be read as a folder separator and point to a folder that does not
    // exist.
    std::replace(name.begin(), name.end(), '/', '-');
    fs::path file = folder / (name + ".md");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the import opens it.
    std::ofstream(file, std::ios::binary) << "# " << section.title << "\n\n" << section.markdown;
    auto document = knowledge::import_doc::import_file({file, base, db_file, scratch / "data", is_zh});
    if (!document.ok()) return fail(section.key + ": " + document.error());
    corpus.keys[document->id] = section.key;
    corpus.titles[section.key] = section.title;
  }
  return {};
}

/// A copy of the database whose chunk index is declared with `tokenize`
/// (empty: FTS5's default) and filled from the chunks.
Result<sqlite::Connection> copy_with_index(const sqlite::Connection& db, const fs::path& file,
                                           const std::string& tokenize) {
  // VACUUM INTO refuses a target that already holds data.
  fs::remove(file);
  auto copy = TRY(db.prepare("VACUUM INTO ?1"));
  TRY(copy.bind(1, file.string()));
  TRY(copy.run());
  auto connection = TRY(sqlite::Connection::open(file.string()));
  // The index keeps no text of its own, just a reference to knowledge_chunks, and a newly declared
  // one is empty. The rebuild command fills it from the rows of the copy, so its rowids agree with
  // the table it is joined to.
  TRY(connection.exec_batch("DROP TABLE knowledge_chunks_fts; CREATE VIRTUAL TABLE knowledge_chunks_fts USING fts5("
                            "title, content, source, content=knowledge_chunks, content_rowid=rowid" +
                            (tokenize.empty() ? std::string() : ", tokenize = '" + tokenize + "'") +
                            "); INSERT INTO knowledge_chunks_fts(knowledge_chunks_fts) VALUES ('rebuild');"));
  return connection;
}

}  // namespace

// Works in a fixed order: read the questions, import both corpora into a scratch database, copy it
// with other indexes, then put the questions to the methods. A failed step returns 1.
int main(int argc, char** argv) {
  fs::path questions_file = default_questions();
  bool all_misses = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--all-misses") all_misses = true;
    else questions_file = arg;
  }
  // Looks at the first reference chapter and the handbook folder of each language. Other files
  // missing from an installed package are tolerated by the readers above.
  const bool have_packages = fs::exists(kReferenceDir / "ch01.en.html") &&
                             fs::exists(kReferenceDir / "ch01.zh-cn.html") &&
                             fs::is_directory(kHandbookDir / "en-US") && fs::is_directory(kHandbookDir / "zh-CN");
  if (!have_packages) {
    std::cout << "search evaluation skipped: it reads the documentation of the Debian packages debian-reference-en, "
                 "debian-reference-zh-cn and debian-handbook, which are not installed here\n";
    return 0;
  }
  std::vector<Question> questions = read_questions(questions_file);
  if (questions.empty()) {
    std::cerr << "no questions read from " << questions_file << "\n";
    return 1;
  }

  fs::path scratch = fs::temp_directory_path() / ids::new_prefixed_id("veltrin_search_eval");
  fs::create_directories(scratch);
  // Removes the scratch folder on the error returns as well. It is declared before the database
  // connections and so destroyed after them, when the files are closed. The error code keeps
  // remove_all from throwing inside the destructor.
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{scratch};
  const fs::path db_file = scratch / "veltrin.db";

  auto opened = db::open_database(db_file);
  if (!opened.ok()) {
    std::cerr << opened.error() << "\n";
    return 1;
  }
  sqlite::Connection db = std::move(opened.value());
  // The ids end in the language code because the scoring loop builds them again as "kb_eval_" +
  // language. ?1 serves as both id and name.
  for (const char* base : {"kb_eval_en", "kb_eval_zh"}) {
    auto made = db.execute("INSERT INTO knowledge_bases (id, name, description, created_at, updated_at) "
                           "VALUES (?1, ?1, '', 1, 1)",
                           std::string(base));
    if (!made.ok()) {
      std::cerr << made.error() << "\n";
      return 1;
    }
  }

  Corpus corpus;
  std::vector<Section> en = reference_sections("en");
  for (auto& section : handbook_sections("en-US")) en.push_back(std::move(section));
  std::vector<Section> zh = reference_sections("zh-cn");
  for (auto& section : handbook_sections("zh-CN")) zh.push_back(std::move(section));
  // The tuples hold pointers so that the section lists are not copied.
  for (auto [base, sections, is_zh] : {std::tuple{"kb_eval_en", &en, false}, std::tuple{"kb_eval_zh", &zh, true}}) {
    auto imported = import_language(scratch, db_file, base, *sections, is_zh, corpus);
    if (!imported.ok()) {
      std::cerr << "import failed: " << imported.error() << "\n";
      return 1;
    }
  }
  // A label without a section is reported and the run goes on. Titles from both languages share
  // one map, so a label passes if either language has the section.
  for (const auto& question : questions) {
    for (const auto& answer : question.answers) {
      if (!corpus.titles.contains(answer)) std::cerr << question.id << ": no section " << answer << "\n";
    }
  }
  auto count = db.query_int("SELECT COUNT(*) FROM knowledge_chunks");
  std::printf("corpus: %zu English and %zu Chinese sections, %lld chunks; %zu questions per language\n\n", en.size(),
              zh.size(), static_cast<long long>(count.value_or(0)), questions.size());

  // The copies are made after the import, so they hold the same chunks as db and differ in the
  // index alone. db itself keeps the program's index for the new search.
  auto old_db = copy_with_index(db, scratch / "old.db", "");
  auto unstemmed_db = copy_with_index(db, scratch / "unstemmed.db", "veltrin_words");
  if (!old_db.ok() || !unstemmed_db.ok()) {
    std::cerr << "copy failed: " << (old_db.ok() ? unstemmed_db.error() : old_db.error()) << "\n";
    return 1;
  }

  struct Method {
    std::string name;
    Search search;
  };
  std::vector<Method> methods;
  methods.push_back({"old search", [&](const std::string& q, const std::string& base) {
                       return old_search(*old_db, q, base);
                     }});
  // Calls the program's own search instead of variant_search, so this row measures what users get.
  methods.push_back({"new search", [&](const std::string& q, const std::string& base) {
                       return knowledge::search_local_chunks(db, q, kDepth, {base});
                     }});
  // The lambda copies v and on because both are parameters that end with this call, while the
  // stored search runs later in the loop below.
  auto variant = [&](Variant v, const sqlite::Connection* on) {
    methods.push_back({"  variant: " + v.name, [v, on](const std::string& q, const std::string& base) {
                         return variant_search(*on, v, q, base);
                       }});
  };
  // Keeps the default settings and changes the index, whereas the variants after it keep the index
  // of db and change the settings.
  variant({.name = "no stemming"}, &*unstemmed_db);
  variant({.name = "no stop words", .stop_words = false}, &db);
  variant({.name = "equal column weights", .title = 1, .content = 1, .source = 1}, &db);
  variant({.name = "title weight 5, source 0.2", .title = 5, .source = 0.2}, &db);
  variant({.name = "16 words", .cap = 16}, &db);
  variant({.name = "no word limit", .cap = 1000}, &db);

  std::printf("%-34s %-3s %9s %9s %9s %5s\n", "method", "", "recall@1", "recall@5", "MRR@10", "n");
  struct Miss {
    // The last two hold section titles for the report: the one wanted and those of up to three
    // returned chunks.
    std::string language, id, question, answer, got;
  };
  std::vector<Miss> misses;
  for (const auto& method : methods) {
    for (const std::string language : {"en", "zh"}) {
      Score score;
      for (const auto& question : questions) {
        const std::string& text = language == "en" ? question.en : question.zh;
        auto found = method.search(text, "kb_eval_" + language);
        if (!found.ok()) {
          std::cerr << method.name << " failed on " << question.id << ": " << found.error() << "\n";
          return 1;
        }
        size_t rank = first_hit(*found, corpus.keys, question.answers);
        add(score, rank);
        // The method is recognised by its name, so renaming it above would leave the list of
        // misses empty. A rank from 6 to 10 is listed here although it still adds to the MRR.
        if (method.name == "new search" && (rank == 0 || rank > 5)) {
          std::string got;
          // Adds one title per chunk, so a section may be named more than once when several of its
          // chunks lead the results.
          for (size_t i = 0; i < found->size() && i < 3; ++i) {
            got += (i ? "; " : "") + corpus.titles[corpus.keys[(*found)[i].documentId]];
          }
          // With several labels, the title shown is that of the key that sorts first, not the one
          // written first in the questions file.
          misses.push_back({language, question.id, text, corpus.titles[*question.answers.begin()],
                            got.empty() ? "(nothing)" : got});
        }
      }
      print_row(method.name, language, score);
    }
  }
  std::printf("\nquestions the new search misses in its first five (%zu):\n", misses.size());
  size_t shown = 0;
  for (const auto& miss : misses) {
    // The count goes up before the test, so 40 misses are printed and the 41st ends the list. With
    // --all-misses the test stops at its first half and nothing is cut.
    if (!all_misses && ++shown > 40) break;
    std::printf("  %s %s  %s\n      wanted: %s\n      got:    %s\n", miss.language.c_str(), miss.id.c_str(),
                miss.question.c_str(), miss.answer.c_str(), miss.got.c_str());
  }
  return 0;
}
