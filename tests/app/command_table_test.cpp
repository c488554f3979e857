// The command table is the contract with the web interface: every name, its
// argument keys and kinds in declaration order, its mode and whether it takes
// the state are pinned here, row by row, with the lane the window runs it on,
// so a renamed key, a changed kind or a moved command fails with the command
// it belongs to.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/command.h"

namespace {

// Turns every command spec into one readable line and compares it with a hand-written list, in
// both directions. kind_name renders an argument's kind, signature builds the full line from it,
// and name_of cuts the command name back out of an expected line so the two sides can be paired.
// The table test removes each command it has matched, so whatever remains at the end is in the
// table but not in the list. A second test covers how handlers are installed and how names are
// looked up.
std::string kind_name(const app::ArgSpec& arg) {
  switch (arg.kind) {
    case app::ArgKind::Text: return "text";
    case app::ArgKind::OptText: return "text?";
    case app::ArgKind::Bool: return "bool";
    case app::ArgKind::OptBool: return "bool?";
    case app::ArgKind::Int: return "int";
    case app::ArgKind::OptUInt64: return "uint64?";
    case app::ArgKind::OptUInt32: return "uint32?";
    case app::ArgKind::TextList: return "texts";
    // An input argument yields its own type name, so swapping one input type for another changes
    // the signature even though the kind stays Input.
    case app::ArgKind::Input: return std::string(arg.input_type);
  }
  // Reached only by a value that matches no case above. No expected row contains "?" as a whole
  // kind, so a kind added without a case here shows up as a mismatch in any row that uses it.
  return "?";
}

/// One row as "name(key: kind, ...) sync|async, state|no state[, lane]"; an
/// input argument shows its input type as its kind; the lane is named when it
/// is not the ordered one.
std::string signature(const app::CommandSpec& spec) {
  // Example: a spec named toggle_skill with a Text key id and a Bool key enabled, sync, taking the
  // state, on the ordered lane, gives "toggle_skill(id: text, enabled: bool) sync, state". Spacing
  // and punctuation must match kRows exactly, since the strings are compared whole.
  std::string out = std::string(spec.name) + "(";
  for (size_t i = 0; i < spec.args.size(); ++i) {
    // The separator goes before every argument but the first, so an empty list leaves nothing
    // between the parentheses.
    if (i > 0) out += ", ";
    // Arguments are written in the order the spec holds them, so swapping two of them fails the
    // row even when keys and kinds are unchanged.
    out += std::string(spec.args[i].key) + ": " + kind_name(spec.args[i]);
    // An input type on any other kind would be ignored by the decoder.
    if (spec.args[i].kind != app::ArgKind::Input && !spec.args[i].input_type.empty()) out += " (stray input type)";
  }
  // The closing parenthesis belongs to the mode text, so it is written once after the loop, with
  // or without arguments: list_tasks becomes "list_tasks(" and then "list_tasks() sync, ".
  out += spec.mode == app::Mode::Async ? ") async, " : ") sync, ";
  out += spec.takes_state ? "state" : "no state";
  // The ordered lane adds no text, so a row in kRows without a lane word still pins a lane: it
  // asserts Ordered. The async rows are pinned to it in the same way. A new lane needs its own
  // case here, otherwise its commands would print like ordered ones.
  switch (spec.lane) {
    case app::Lane::Ordered: break;
    case app::Lane::Read: out += ", read"; break;
    case app::Lane::Quick: out += ", quick"; break;
    case app::Lane::Leaves: out += ", leaves"; break;
    case app::Lane::Drafts: out += ", drafts"; break;
  }
  return out;
}

// One expected command. The owner is kept apart from the text because signature() does not print
// it, so the test has to compare it on its own.
struct Row {
  int owner;
  // Points at a string literal, which lives as long as the program, so a row owns nothing. A long
  // signature may be split into adjacent literals, which the compiler joins into one.
  const char* signature;
};

// Kinds: text, bool, int, texts (a list of texts), uint64 / uint32 (unsigned),
// an input type by its name; "?" marks an optional argument.
const Row kRows[] = {
    {2, "app_status() sync, state, quick"},
    {2, "create_agent(input: AgentInput) sync, state"},
    {2, "create_model_provider(input: ModelProviderInput) sync, state"},
    {2, "delete_agent(agentId: text) sync, state"},
    {2, "delete_model_provider(id: text) sync, state"},
    {2, "generate_agent_system_prompt(input: AgentPromptInput) async, state"},
    {2, "get_boot_snapshot() sync, state, read"},
    {2, "get_data_locations() sync, state, read"},
    {2, "get_run_sandbox() sync, no state, quick"},
    {2, "get_model_settings() sync, state, read"},
    {2, "get_run_view_mode() sync, state, read"},
    {2, "get_ui_language() sync, state, read"},
    {2, "get_ui_preferences() sync, state, read"},
    {2, "list_agent_knowledge_base_ids(agentId: text) sync, state, read"},
    {2, "list_agents() sync, state, read"},
    {2, "list_model_providers() sync, state, read"},
    {2, "open_data_location(kind: text) sync, state"},
    {2, "save_agent_knowledge_base_ids(agentId: text, knowledgeBaseIds: texts) sync, state"},
    {2, "save_model_settings(settings: ModelSettings) sync, state"},
    {2, "save_run_view_mode(mode: text) sync, state"},
    {2, "save_ui_language(language: text, resolvedLanguage: text?) sync, state"},
    {2, "save_ui_preferences(preferences: UiPreferences) sync, state"},
    {2, "test_model_connection(settings: ModelSettings) async, state"},
    {2, "update_agent(agentId: text, input: AgentInput) sync, state"},
    {2, "update_model_provider(id: text, input: ModelProviderInput) sync, state"},
    {3, "auto_save_session_memories(sessionId: text) async, state"},
    {3, "cancel_generation(requestId: text) sync, no state, quick"},
    {3, "create_session(agentId: text, title: text?, workspaceDir: text?) sync, state"},
    {3, "delete_message_attachment(attachmentId: text) sync, state"},
    {3, "delete_session(sessionId: text) sync, state"},
    {3, "export_markdown_file(defaultFileName: text, content: text) async, no state"},
    {3, "get_agent_memory(agentId: text) sync, state, read"},
    {3, "get_composer_draft(sessionId: text) sync, state, drafts"},
    {3, "get_initial_session_payload(sessionId: text) sync, state, read"},
    {3, "get_session_context_status(sessionId: text) sync, state, read"},
    {3, "get_session_context_summary(sessionId: text) sync, state, read"},
    {3, "list_live_replies(requestId: text?) sync, no state, quick"},
    {3, "list_messages(sessionId: text) sync, state, read"},
    {3, "list_messages_before(sessionId: text, beforeCreatedAt: int, limit: uint64?) sync, state, read"},
    {3, "list_sessions() sync, state, read"},
    {3, "open_session_workspace_dir(sessionId: text) sync, state"},
    {3, "regenerate_message(sessionId: text, requestId: text) async, state"},
    {3, "rename_session(sessionId: text, title: text) sync, state"},
    {3, "save_composer_draft(sessionId: text, content: text) sync, state, drafts"},
    {3, "save_channel_message_attachment(attachmentId: text) async, state"},
    {3, "select_message_attachments(sessionId: text) async, state"},
    {3, "select_workspace_directory() async, no state"},
    {3, "send_message(sessionId: text, content: text, requestId: text) async, state"},
    {3, "send_message_with_attachments(sessionId: text, content: text, attachmentIds: texts, requestId: text) "
        "async, state"},
    {3, "update_session_workspace_dir(sessionId: text, workspaceDir: text?) sync, state"},
    {6, "delete_skill(id: text) sync, state"},
    {6, "install_external_skill_from_directory() async, state"},
    {6, "install_external_skill_from_url(url: text) async, state"},
    {6, "install_external_skill_from_zip() async, state"},
    {6, "list_skills() sync, state, read"},
    {6, "refresh_external_skills() sync, state, leaves"},
    {6, "toggle_skill(id: text, enabled: bool) sync, state"},
    {7, "create_mcp_server(input: McpServerInput) sync, state"},
    {7, "delete_mcp_server(id: text) sync, state"},
    {7, "ensure_builtin_mcp_server(key: text) sync, state"},
    {7, "list_builtin_mcp_servers() sync, state, read"},
    {7, "list_mcp_knowledge_tool_options() sync, state, read"},
    {7, "list_mcp_server_tools(id: text) sync, state, read"},
    {7, "list_mcp_servers() sync, state, read"},
    {7, "refresh_mcp_server_tools(id: text) sync, state, leaves"},
    {7, "set_mcp_server_enabled(id: text, enabled: bool) sync, state"},
    {7, "test_enable_refresh_mcp_server(id: text) sync, state, leaves"},
    {7, "test_mcp_server(id: text) sync, state, leaves"},
    {7, "update_mcp_server(id: text, input: McpServerInput) sync, state"},
    {8, "copy_knowledge_document_source_to_directory(id: text) async, state"},
    {8, "create_knowledge(input: KnowledgeInput) sync, state"},
    {8, "create_knowledge_base(input: KnowledgeBaseInput) sync, state"},
    {8, "create_knowledge_source(input: KnowledgeSourceInput) sync, state"},
    {8, "delete_knowledge(id: text) sync, state"},
    {8, "delete_knowledge_base(id: text) sync, state"},
    {8, "delete_knowledge_chunk(id: text) sync, state"},
    {8, "delete_knowledge_document(id: text) sync, state"},
    {8, "delete_knowledge_source(id: text) sync, state"},
    {8, "export_knowledge(input: KnowledgeExportInput) sync, state, leaves"},
    {8, "import_knowledge_document(knowledgeBaseId: text) async, state"},
    {8, "list_agent_knowledge_source_ids(agentId: text) sync, state, read"},
    {8, "list_knowledge() sync, state, read"},
    {8, "list_knowledge_bases() sync, state, read"},
    {8, "list_knowledge_chunks(documentId: text) sync, state, read"},
    {8, "list_knowledge_documents(knowledgeBaseId: text) sync, state, read"},
    {8, "list_knowledge_sources() sync, state, read"},
    {8, "open_knowledge_document_source(id: text) sync, state"},
    {8, "save_agent_knowledge_source_ids(agentId: text, sourceIds: texts) sync, state"},
    {8, "select_knowledge_export_directory() async, no state"},
    {8, "set_knowledge_document_retrieval_enabled(id: text, enabled: bool) sync, state"},
    {8, "test_knowledge_source(id: text, query: text?) async, state"},
    {8, "update_knowledge(id: text, input: KnowledgeInput) sync, state"},
    {8, "update_knowledge_chunk(id: text, input: KnowledgeChunkInput) sync, state"},
    {8, "update_knowledge_source(id: text, input: KnowledgeSourceInput) sync, state"},
    {9, "cancel_web_crawl() sync, no state, quick"},
    {9, "import_web_crawl(input: WebCrawlImportInput) async, state"},
    {9, "preview_web_crawl(config: WebCrawlConfig) async, no state"},
    {10, "create_task(input: TaskInput) sync, state"},
    {10, "delete_task(taskId: text) sync, state"},
    {10, "list_task_runs(taskId: text) sync, state, read"},
    {10, "list_tasks() sync, state, read"},
    {10, "run_task_now(taskId: text) async, state"},
    {10, "toggle_task(taskId: text, enabled: bool) sync, state"},
    {10, "update_task(taskId: text, input: TaskInput) sync, state"},
    {11, "delete_channel(channelId: text) sync, state"},
    {11, "get_channel_webhook_info(includeSecret: bool?) sync, no state, read"},
    {11, "list_channel_messages(channelId: text) sync, state, read"},
    {11, "list_channels() sync, state, read"},
    {11, "save_channel(input: ChannelInput) sync, state"},
    {11, "simulate_channel_message(input: ChannelMessageInput) async, state"},
    {11, "test_channel_connection(channelId: text) async, state"},
    {11, "toggle_channel(channelId: text, enabled: bool) sync, state"},
    {12, "get_wechat_personal_login_status(channelId: text) async, state"},
    {12, "start_wechat_personal_login(channelId: text) async, state"},
    {13, "edge_tts_speak(text: text, voice: text) async, no state"},
    {13, "get_voice_settings() sync, state, read"},
    {13, "open_microphone_settings() sync, no state, quick"},
    {13, "save_voice_settings(settings: VoiceSettings) sync, state"},
    {13, "sherpa_add_audio(pcmBase64: text, sampleRate: uint32?) sync, no state"},
    {13, "sherpa_cancel_download() sync, no state, quick"},
    {13, "sherpa_cancel_session() sync, no state"},
    {13, "sherpa_delete_all() sync, state"},
    {13, "sherpa_delete_model(tier: text?) sync, state"},
    {13, "sherpa_download_model(tier: text?) async, state"},
    {13, "sherpa_get_status(includeDiskBytes: bool?) sync, state, read"},
    {13, "sherpa_set_model_tier(tier: text) sync, state"},
    {13, "sherpa_start_session(sampleRate: uint32?) sync, state"},
    {13, "sherpa_stop_session() sync, no state, leaves"},
    {13, "sherpa_warmup() sync, state, leaves"},
    {13, "transcribe_audio(audioBase64: text, mimeType: text, language: text?, model: text?) async, state"},
    {14, "check_for_update() async, state"},
    {14, "clear_app_logs() sync, state"},
    {14, "dismiss_update(version: text) sync, state"},
    {14, "download_and_open_update() async, state"},
    {14, "get_token_usage_stats(query: TokenUsageQuery) sync, state, read"},
    {14, "list_app_log_areas() sync, state, read"},
    {14, "list_app_logs(query: AppLogQuery) sync, state, read"},
};

// Returns what stands before the first parenthesis: in "list_tasks() sync, state, read" it is
// found at index 10, which leaves "list_tasks". Without a parenthesis find gives npos and the
// whole text comes back, which would then be reported as a missing command. The result is a copy
// and does not depend on the argument's lifetime.
std::string name_of(const std::string& signature) { return signature.substr(0, signature.find('(')); }

TEST(CommandTable, EveryRowAsThePageCallsIt) {
  app::CommandTable table;
  // Holds pointers into the table's own specs, not copies, so the table must outlive the map and
  // stay unchanged while it is in use. Being sorted by name, it also reports leftovers in a stable
  // order.
  std::map<std::string, const app::CommandSpec*> actual;
  for (const auto& spec : table.specs()) {
    // emplace keeps the first spec under a name and returns false for a second one, so a duplicate
    // is reported here and does not replace the entry checked below.
    EXPECT_TRUE(actual.emplace(std::string(spec.name), &spec).second) << "duplicate row " << spec.name;
  }
  // Rows are looked up by name, so their order in kRows is free and need not follow the table's.
  for (const Row& row : kRows) {
    const std::string name = name_of(row.signature);
    auto found = actual.find(name);
    if (found == actual.end()) {
      // A non-fatal failure, so one run lists every difference. The continue is needed because
      // found is the end iterator here and must not be dereferenced.
      ADD_FAILURE() << "missing command " << name;
      continue;
    }
    EXPECT_EQ(signature(*found->second), row.signature);
    // The name is added to the message because two differing numbers alone would not tell which
    // command they belong to.
    EXPECT_EQ(found->second->owner, row.owner) << name;
    // Must come after the checks that read through found, as erasing invalidates it. A command is
    // removed even when its signature differed, so it is not reported again as an extra. It also
    // means that a name listed twice in kRows fails as missing the second time.
    actual.erase(found);
  }
  // Only commands that no row named are left. The full signature is printed, so the message shows
  // what the new row would have to say.
  for (const auto& extra : actual) ADD_FAILURE() << "command not in the contract: " << signature(*extra.second);
}

// A fresh table already knows its names but counts none of the handlers checked here as real until
// set_handler installs one. The table is local, so the handler set here does not reach other
// tests.
TEST(CommandTable, HandlersStartAsNotAvailable) {
  app::CommandTable table;
  EXPECT_FALSE(table.has_real_handler("list_tasks"));
  // The handler is only installed, not run: the test asks whether the table counts it as real, and
  // its result does not matter.
  table.set_handler("list_tasks", [](const app::Call&) -> Result<json> { return json::array(); });
  EXPECT_TRUE(table.has_real_handler("list_tasks"));
  // Installing a handler for one name must leave the others as they were.
  EXPECT_FALSE(table.has_real_handler("list_agents"));
  // The row is still found with its owner after the handler was set; 10 is the owner kRows gives
  // for list_tasks.
  EXPECT_EQ(table.find("list_tasks")->owner, 10);
  // Lookup is case-sensitive, and a name that is not in the table gives a null pointer, which
  // callers of find have to check for.
  EXPECT_EQ(table.find("LIST_TASKS"), nullptr);
}

}  // namespace
