// The knowledge-store commands in the command table.
#include "knowledge/register_store_commands.h"

#include "app/command.h"
#include "knowledge/base_commands.h"
#include "knowledge/document_commands.h"
#include "knowledge/document_import.h"

namespace knowledge {

void register_store_commands(app::CommandTable& table) {
  // Runs read_base_input only for its verdict: the parsed value is dropped and its error, if there
  // is one, is passed on. create_knowledge_base below parses the same input once more to get the
  // value itself, so both places must keep using the same read function.
  table.set_input_reader("KnowledgeBaseInput", [](const json& value) -> Status {
    auto read = read_base_input(value);
    if (!read.ok()) return read.take_error();
    return {};
  });
  table.set_handler("list_knowledge_bases", [](const app::Call& call) { return list_knowledge_bases(*call.state); });
  table.set_handler("create_knowledge_base", [](const app::Call& call) -> Result<json> {
    // TRY ends the handler with the reader's error, so create_knowledge_base is only called with
    // an input that parsed.
    auto input = TRY(read_base_input(call.args.input("input")));
    return create_knowledge_base(*call.state, input);
  });
  table.set_handler("delete_knowledge_base", [](const app::Call& call) {
    return delete_knowledge_base(*call.state, call.args.text("id"));
  });
  table.set_handler("list_knowledge_documents", [](const app::Call& call) {
    return list_knowledge_documents(*call.state, call.args.text("knowledgeBaseId"));
  });
  table.set_handler("delete_knowledge_document", [](const app::Call& call) {
    return delete_knowledge_document(*call.state, call.args.text("id"));
  });
  // This handler and the import below pass the call's shell along with the state; the others here
  // work from the state and the arguments alone.
  table.set_handler("copy_knowledge_document_source_to_directory", [](const app::Call& call) {
    return copy_knowledge_document_source_to_directory(*call.state, call.shell, call.args.text("id"));
  });
  table.set_handler("import_knowledge_document", [](const app::Call& call) {
    return import_knowledge_document(*call.state, call.shell, call.args.text("knowledgeBaseId"));
  });
}

}  // namespace knowledge
