// The knowledge-document commands: list and delete documents, show a
// document's archive folder, copy its archive file out, switch its retrieval.
#pragma once

#include <filesystem>
#include <string>

#include "platform/json.h"
#include "platform/result.h"

struct AppState;
class Shell;

namespace knowledge {

/// The documents of the base `knowledge_base_id` (trimmed; blank means
/// "kb_default"), most recently updated first. An unknown base gives [].
Result<json> list_knowledge_documents(AppState& state, const std::string& knowledge_base_id);

/// Deletes the document with its chunks and index rows, then its archive
/// folder. An unknown id answers "knowledge.documentDeleteMissing". The
/// base's `updated_at` stays. Answers null.
Result<json> delete_knowledge_document(AppState& state, const std::string& id);

/// Asks for a folder (blocking the calling worker thread) and copies the
/// document's archive file into it under a name not yet taken there. Answers
/// the copy's path as text, or null when the user cancels. Fails with
/// "The stored document file no longer exists.", "Please choose a valid
/// folder." or the copy's operating-system error; never overwrites a file.
Result<json> copy_knowledge_document_source_to_directory(AppState& state, Shell& shell, const std::string& id);

/// A path inside `folder` at which nothing exists yet: the name itself, else
/// "stem (n).ext" or "stem (n)" for n = 1 to 999, else "stem copy" without a
/// further check (the copy itself refuses to overwrite).
std::filesystem::path unique_copy_target(const std::filesystem::path& folder, const std::string& file_name);

/// Shows the folder that holds the document's archive copy in the desktop's
/// file manager ("xdg-open" with that one folder, not waited for), under the
/// database lock. An unknown id answers "Query returned no rows"; a copy
/// that is gone answers "The stored document file no longer exists."; a
/// failed start answers its error. Answers null.
Result<json> open_knowledge_document_source(AppState& state, const std::string& id);

/// Sets the enabled flag of every chunk of the document (the document's
/// retrieval) and moves its `updated_at` to now; answers the document as it
/// then reads. An unknown id answers "knowledge.documentDeleteMissing" in the
/// UI language and changes nothing. The two updates run without a
/// transaction: a failing chunk update leaves the new `updated_at`.
Result<json> set_knowledge_document_retrieval_enabled(AppState& state, const std::string& id, bool enabled);

}  // namespace knowledge
