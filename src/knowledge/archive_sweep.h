// The start-up sweep of archive copies without documents: an import copies
// the file first and writes its rows after, so a program killed in between
// (or an import whose rows failed) leaves a copy nobody can see or remove.
#pragma once

#include <cstddef>
#include <filesystem>

#include "platform/result.h"

struct AppState;

namespace knowledge {

/// Removes every document folder "knowledge/sources/<base>/<document>" whose
/// name is the folder name of no `knowledge_documents` row, then base
/// folders left empty. Only folders last changed before `cutoff` are
/// touched, so an import running meanwhile keeps its copy; links are
/// removed, never followed. Answers the number of document folders removed;
/// a database failure answers its text and removes nothing.
Result<size_t> sweep_orphan_archive_copies(AppState& state, std::filesystem::file_time_type cutoff);

}  // namespace knowledge
