// Flat knowledge items over the chunk store.
#include "knowledge/item_commands.h"

#include <array>

#include "app/app_state.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "knowledge/chunk_commands.h"
#include "knowledge/chunk_record.h"
#include "knowledge/item_record.h"
#include "platform/clock.h"
#include "platform/ids.h"
#include "platform/json_record.h"
#include "platform/text.h"

namespace knowledge {

namespace {

// Lists, creates, edits and deletes hand-typed items, which are stored as rows of
// knowledge_chunks. Listing and creating run their own SQL while holding the database lock;
// editing and deleting hand over to update_chunk and delete_chunk. Whatever answers with an item
// goes through item_from_chunk and then item_to_json. New items go into the base named here, while
// the list reads from every base.
constexpr const char* kDefaultBase = "kb_default";
// The order counts: array input is matched by position, so ["T", "C", "S"] gives title "T",
// content "C" and source "S".
constexpr std::array<std::string_view, 3> kItemInputFields{"title", "content", "source"};

}  // namespace

Result<ItemInput> read_item_input(const json& value) {
  auto record = TRY(jsonx::Record::open(value, "KnowledgeInput", kItemInputFields));
  ItemInput input;
  input.title = TRY(record.string("title"));
  input.content = TRY(record.string("content"));
  input.source = TRY(record.string("source"));
  return input;
}

Result<json> list_knowledge(AppState& state) {
  auto db = TRY(state.db.lock());
  auto statement = TRY(db->prepare(std::string("SELECT ") + kChunkColumns +
                                   " FROM knowledge_chunks WHERE enabled = 1 ORDER BY updated_at DESC LIMIT ?1"));
  TRY(statement.bind(1, kItemListLimit));
  auto chunks = TRY(read_chunks(statement));
  json out = json::array();
  for (const auto& chunk : chunks) out.push_back(item_to_json(item_from_chunk(chunk)));
  return out;
}

Result<json> create_knowledge(AppState& state, const ItemInput& input) {
  KnowledgeChunk chunk;
  chunk.title = text::trim(input.title);
  chunk.content = text::trim(input.content);
  auto db = TRY(state.db.lock());
  // The message language is read from the database, so the lock is taken before the blank check.
  const bool is_zh = i18n::ui_language_is_zh(*db);
  if (chunk.title.empty() || chunk.content.empty()) {
    return fail(std::string(i18n::lookup(is_zh, "knowledge.itemRequired")));
  }
  // Both inserts share one transaction, so a failed chunk insert cannot leave a document without
  // its chunk.
  auto transaction = TRY(sqlite::Transaction::begin(*db, "BEGIN DEFERRED"));
  const int64_t now = util::now_ms();
  chunk.documentId = ids::new_prefixed_id("doc");
  chunk.id = ids::new_prefixed_id("chunk");
  chunk.source = text::trim(input.source);
  // One clock reading serves both rows and the answer, so their times agree.
  chunk.createdAt = chunk.updatedAt = now;
  TRY(db->execute("INSERT INTO knowledge_documents (id, knowledge_base_id, title, file_name, file_path, file_type, "
                  "status, error, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'manual', 'ready', '', ?6, ?7)",
                  chunk.documentId, kDefaultBase, chunk.title, chunk.title, chunk.source, now, now));
  // The typed text fills content and original_content alike, and the fixed values make it chunk 0,
  // enabled, with no page.
  TRY(db->execute("INSERT INTO knowledge_chunks (id, document_id, knowledge_base_id, title, content, "
                  "original_content, source, page_number, chunk_index, enabled, created_at, updated_at) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, 0, 1, ?8, ?9)",
                  chunk.id, chunk.documentId, kDefaultBase, chunk.title, chunk.content, chunk.content, chunk.source,
                  now, now));
  TRY(transaction.commit());
  return item_to_json(item_from_chunk(chunk));
}

Result<json> update_knowledge(AppState& state, std::string_view id, const ItemInput& input) {
  // The final true enables the chunk again, so an edited item can reappear in the list;
  // input.source is not passed on.
  auto chunk = TRY(update_chunk(state, id, input.title, input.content, true));
  return item_to_json(item_from_chunk(chunk));
}

// Success leaves no item to show, so the answer is a JSON null.
Result<json> delete_knowledge(AppState& state, std::string_view id) {
  TRY(delete_chunk(state, id));
  return json(nullptr);
}

}  // namespace knowledge
