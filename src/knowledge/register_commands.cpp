// The knowledge commands in the command table.
#include "knowledge/register_commands.h"

#include "app/command.h"
#include "knowledge/document_commands.h"
#include "knowledge/register_store_commands.h"
#include "knowledge/source_commands.h"
#include "knowledge/source_record.h"

namespace knowledge {

void register_commands(app::CommandTable& table) {
  register_store_commands(table);
  table.set_input_reader("KnowledgeSourceInput", [](const json& value) -> Status {
    auto read = read_source_input(value);
    if (!read.ok()) return read.take_error();
    return {};
  });
  table.set_handler("create_knowledge_source", [](const app::Call& call) -> Result<json> {
    auto input = TRY(read_source_input(call.args.input("input")));
    return create_knowledge_source(*call.state, input);
  });
  table.set_handler("open_knowledge_document_source", [](const app::Call& call) {
    return open_knowledge_document_source(*call.state, call.args.text("id"));
  });
  table.set_handler("set_knowledge_document_retrieval_enabled", [](const app::Call& call) {
    return set_knowledge_document_retrieval_enabled(*call.state, call.args.text("id"), call.args.flag("enabled"));
  });
}

}  // namespace knowledge
