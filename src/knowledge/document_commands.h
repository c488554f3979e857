// The knowledge-document commands that show a document's folder and switch
// its retrieval.
#pragma once

#include <string>

#include "platform/json.h"
#include "platform/result.h"

struct AppState;

namespace knowledge {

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
