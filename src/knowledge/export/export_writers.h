// The files of a knowledge export: README.md and manifest.json always, then
// one output per requested format (a Markdown tree, a JSON backup, chunk
// lines and a plain-text corpus). Each writer serialises the tree as it
// receives it and stops at its first failed write.
#pragma once

#include <filesystem>
#include <vector>

#include "knowledge/export/export_model.h"
#include "platform/result.h"

namespace knowledge::exports {

/// README.md: the app, the export time and the counts, in the UI language.
Status write_readme(const std::filesystem::path& folder, const ExportManifest& manifest, bool is_zh);

/// The manifest as pretty JSON in declared key order.
Status write_manifest(const std::filesystem::path& path, const ExportManifest& manifest);

/// markdown/README.md, and per base markdown/bases/<folder>/README.md with
/// one documents/<file> per document, named by `layout` (markdown_layout of
/// the same bases); `include_metadata` adds a table of the document's fields.
Status write_markdown(const std::filesystem::path& folder, const std::vector<ExportBase>& bases,
                      const std::vector<MarkdownBasePlace>& layout, bool include_metadata, bool is_zh);

/// backup/knowledge-backup.json: the manifest's data with every object's
/// keys sorted.
Status write_backup(const std::filesystem::path& folder, const ExportManifest& manifest);

/// corpus/chunks.jsonl: one compact JSON line per chunk.
Status write_chunks_jsonl(const std::filesystem::path& folder, const std::vector<ExportBase>& bases);

/// corpus/corpus.txt: every chunk's content under a heading line.
Status write_corpus_text(const std::filesystem::path& folder, const std::vector<ExportBase>& bases, bool is_zh);

}  // namespace knowledge::exports
