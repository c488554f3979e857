// The knowledge-base commands: list, create and delete bases.
#pragma once

#include <string>

#include "platform/json.h"
#include "platform/result.h"

struct AppState;

namespace knowledge {

/// The creation form: both keys required, as texts.
struct KnowledgeBaseInput {
  std::string name;
  std::string description;
};

/// Strict reader of the input object ("missing field `name`", ...).
Result<KnowledgeBaseInput> read_base_input(const json& value);

/// Every base with its document and chunk counts: "kb_default" first (in the
/// interface language while it keeps its seeded texts), then the others,
/// most recently updated first.
Result<json> list_knowledge_bases(AppState& state);

/// Stores a new base "kb_<uuid>" with the trimmed name and description and
/// answers it (counts 0). A blank name answers "knowledge.baseNameRequired"
/// and stores nothing.
Result<json> create_knowledge_base(AppState& state, const KnowledgeBaseInput& input);

/// Deletes the base with its documents, chunks, index rows and agent
/// bindings (foreign-key cascades), then its documents' archive folders.
/// "kb_default" answers "knowledge.defaultDeleteDenied", an unknown id
/// "knowledge.baseDeleteMissing"; both change nothing. Answers null.
Result<json> delete_knowledge_base(AppState& state, const std::string& id);

}  // namespace knowledge
