// The knowledge commands in the command table.
#include "knowledge/register_commands.h"

#include "app/command.h"
#include "knowledge/chunk_commands.h"
#include "knowledge/chunk_record.h"
#include "knowledge/document_commands.h"
#include "knowledge/export/export_command.h"
#include "knowledge/export/export_request.h"
#include "knowledge/register_store_commands.h"
#include "knowledge/item_commands.h"
#include "knowledge/source_commands.h"
#include "knowledge/source_links.h"
#include "knowledge/source_record.h"
#include "knowledge/source_test.h"

namespace knowledge {

namespace {

/// An input reader for the table that checks what `read` would refuse.
template <class Read>
app::InputReader checking(Read read) {
  // The returned reader holds its own copy of `read`, so it stays usable after this function has
  // returned. It hands on only success or the error and drops the parsed value, because an input
  // reader answers a Status. That is why the handlers below run the same read function again on
  // the raw input to get the typed value.
  return [read](const json& value) -> Status {
    auto parsed = read(value);
    if (!parsed.ok()) return parsed.take_error();
    return {};
  };
}

// Handlers here capture nothing: the state and the arguments arrive with each call, so registering
// them ties the table to no particular state.
void register_chunk_commands(app::CommandTable& table) {
  table.set_input_reader("KnowledgeChunkInput", checking(read_chunk_input));
  table.set_handler("list_knowledge_chunks", [](const app::Call& call) {
    return list_knowledge_chunks(*call.state, call.args.text("documentId"));
  });
  // The return type is spelled out because TRY can leave the lambda with an error while the last
  // line returns JSON; the two must meet in one Result<json>.
  table.set_handler("update_knowledge_chunk", [](const app::Call& call) -> Result<json> {
    auto input = TRY(read_chunk_input(call.args.input("input")));
    // The chunk's id is an argument of its own beside "input"; of the input only the title, the
    // content and the enabled flag are passed on.
    auto chunk = TRY(update_chunk(*call.state, call.args.text("id"), input.title, input.content, input.enabled));
    return chunk_to_json(chunk);
  });
  table.set_handler("delete_knowledge_chunk", [](const app::Call& call) -> Result<json> {
    TRY(delete_chunk(*call.state, call.args.text("id")));
    // A finished deletion has nothing to show, so it answers JSON null; a failed one has already
    // left through TRY with its error.
    return json(nullptr);
  });
}

void register_item_commands(app::CommandTable& table) {
  table.set_input_reader("KnowledgeInput", checking(read_item_input));
  // With a single return statement the lambda simply takes on the result type of list_knowledge,
  // so none is written out.
  table.set_handler("list_knowledge", [](const app::Call& call) { return list_knowledge(*call.state); });
  table.set_handler("create_knowledge", [](const app::Call& call) -> Result<json> {
    auto input = TRY(read_item_input(call.args.input("input")));
    return create_knowledge(*call.state, input);
  });
  table.set_handler("update_knowledge", [](const app::Call& call) -> Result<json> {
    // The input is parsed before update_knowledge is called, so a malformed one ends here and the
    // stored item is not touched.
    auto input = TRY(read_item_input(call.args.input("input")));
    return update_knowledge(*call.state, call.args.text("id"), input);
  });
  table.set_handler("delete_knowledge", [](const app::Call& call) {
    return delete_knowledge(*call.state, call.args.text("id"));
  });
}

void register_source_commands(app::CommandTable& table) {
  table.set_input_reader("KnowledgeSourceInput", checking(read_source_input));
  table.set_handler("list_knowledge_sources", [](const app::Call& call) { return list_knowledge_sources(*call.state); });
  table.set_handler("create_knowledge_source", [](const app::Call& call) -> Result<json> {
    auto input = TRY(read_source_input(call.args.input("input")));
    return create_knowledge_source(*call.state, input);
  });
  table.set_handler("update_knowledge_source", [](const app::Call& call) -> Result<json> {
    auto input = TRY(read_source_input(call.args.input("input")));
    return update_knowledge_source(*call.state, call.args.text("id"), input);
  });
  table.set_handler("delete_knowledge_source", [](const app::Call& call) {
    return delete_knowledge_source(*call.state, call.args.text("id"));
  });
  table.set_handler("list_agent_knowledge_source_ids", [](const app::Call& call) {
    return list_agent_knowledge_source_ids(*call.state, call.args.text("agentId"));
  });
  table.set_handler("save_agent_knowledge_source_ids", [](const app::Call& call) {
    // The list given replaces all of the agent's links, so a caller sends the complete set and not
    // just the additions. The answer is the set as stored, which can differ from "sourceIds" in
    // order, in spacing and by dropped duplicates.
    return save_agent_knowledge_source_ids(*call.state, call.args.text("agentId"), call.args.texts("sourceIds"));
  });
  table.set_handler("test_knowledge_source", [](const app::Call& call) {
    // The query is read as optional, unlike the id, so a test can be called without one.
    return test_knowledge_source(*call.state, call.args.text("id"), call.args.opt_text("query"));
  });
}

void register_export_commands(app::CommandTable& table) {
  table.set_input_reader("KnowledgeExportInput", checking(exports::read_export_request));
  table.set_handler("export_knowledge", [](const app::Call& call) -> Result<json> {
    auto request = TRY(exports::read_export_request(call.args.input("input")));
    // The store is read in the export's turn, so a deletion called after it
    // cannot take anything out of it; the copying and packing need no place
    // in line.
    auto snapshot = TRY(exports::read_export(*call.state, request));
    // This has to stay after read_export has succeeded: leaving earlier would let a deletion
    // called later run before the snapshot is complete. When the request or the snapshot fails,
    // TRY returns first and this line is not reached.
    call.leave_lane();
    // The snapshot is moved into write_export and must not be used here afterwards.
    return exports::write_export(*call.state, request, std::move(snapshot));
  });
  table.set_handler("select_knowledge_export_directory", [](const app::Call& call) -> Result<json> {
    // The next line dereferences the pointer, so a missing state has to become an error answer
    // before it.
    if (call.state == nullptr) return fail("the application state is not registered yet");
    return exports::select_knowledge_export_directory(*call.state, call.shell);
  });
}

}  // namespace

// The groups and the two handlers below share no command name, so the order of these calls does
// not decide which handler a command gets. A new command needs a name that no other group uses.
void register_commands(app::CommandTable& table) {
  register_store_commands(table);
  register_chunk_commands(table);
  register_item_commands(table);
  register_source_commands(table);
  register_export_commands(table);
  table.set_handler("open_knowledge_document_source", [](const app::Call& call) {
    return open_knowledge_document_source(*call.state, call.args.text("id"));
  });
  table.set_handler("set_knowledge_document_retrieval_enabled", [](const app::Call& call) {
    return set_knowledge_document_retrieval_enabled(*call.state, call.args.text("id"), call.args.flag("enabled"));
  });
}

}  // namespace knowledge
