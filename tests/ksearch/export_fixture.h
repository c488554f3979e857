// A small knowledge store for the export tests: one base with an archived,
// an external and a missing source file, a disabled chunk and an empty
// document, plus a typed item in the default base; and readers for what an
// export leaves on disk.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "ksearch/ksearch_fixture.h"

namespace ksearch_test {

namespace fs = std::filesystem;

// Each test starts from the store that SetUp fills: it takes a request() with the options off,
// turns on what it is about, hands it to run() and inspects the result with files_under(), read()
// and keys_of().
class ExportTest : public KnowledgeTest {
 protected:
  void SetUp() override {
    KnowledgeTest::SetUp();
    add_base("Research", 20, "kb_r");
    // The title holds ':' and '?', which export_name turns into underscores, so a name made from
    // it differs from the title.
    archived_ = add_document(Doc{.base = "kb_r", .title = "Report: Q3?", .file_name = "report.pdf", .updated_at = 30});
    // The folder is named by the document's id, so the row has to exist first and gets its
    // file_path in the update below.
    fs::path copy = db_.dir() / "knowledge" / "sources" / "kb_r" / archived_ / "report.pdf";
    fs::create_directories(copy.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are on disk before an
    // export reads them.
    std::ofstream(copy) << "%PDF original bytes";
    db_.exec("UPDATE knowledge_documents SET file_path = ?2 WHERE id = ?1", archived_, copy.string());
    alpha_ = add_chunk(archived_, {.title = "A", .content = "alpha text", .chunk_index = 0});
    beta_ = add_chunk(archived_, {.title = "B", .content = "beta", .chunk_index = 1, .enabled = 0});

    external_ = add_document(Doc{.base = "kb_r", .title = "Notes", .file_name = "notes.txt",
                                 .file_path = db_.make_file("elsewhere/notes.txt", "outside").string(),
                                 .updated_at = 20});
    gamma_ = add_chunk(external_, {.content = "gamma"});
    // This path is never created, so the row names a source file that cannot be copied.
    missing_ = add_document(Doc{.base = "kb_r", .title = "Ghost", .file_name = "ghost.md",
                                .file_path = (db_.dir() / "gone.md").string(), .updated_at = 10});
    add_chunk(missing_, {.content = "delta"});
    add_document(Doc{.base = "kb_r", .title = "Empty", .updated_at = 40});

    manual_ = add_document(Doc{.title = "Manual", .file_name = "Manual", .file_path = "typed by hand",
                               .file_type = "manual", .updated_at = 50});
    epsilon_ = add_chunk(manual_, {.content = "epsilon"});
  }

  // includeExternalSourceFiles is left out, which the request reader takes as false; the other
  // flags are required and must be present.
  json request(const std::string& scope, json formats) {
    return {{"scope", scope},           {"formats", std::move(formats)}, {"includeMetadata", false},
            {"includeDisabledChunks", false}, {"includeSourceFiles", false}, {"zip", false}};
  }

  Result<json> run(const json& input) { return call("export_knowledge", {{"input", input}}); }

  fs::path exports_dir() { return db_.dir() / "knowledge" / "exports"; }

  /// Relative paths of every regular file under `folder`, sorted.
  static std::set<std::string> files_under(const fs::path& folder) {
    // Empty folders leave no trace here, and a folder that does not exist throws instead of giving
    // an empty set.
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) out.insert(entry.path().lexically_relative(folder).string());
    }
    return out;
  }

  static std::string read(const fs::path& path) {
    // Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty
    // string, so compare with expected content.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
  }

  std::string archived_, external_, missing_, manual_;
  std::string alpha_, beta_, gamma_, epsilon_;
};

}  // namespace ksearch_test
