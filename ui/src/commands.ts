// Every command the program answers, with its mode and the argument keys the page
// sends (camelCase, matched exactly by the program). Pages name commands through
// CommandName so a misspelt name fails the type check instead of the running app.
//
// Argument kinds: 'text' a string; 'text?' a string or null/absent; 'boolean';
// 'boolean?' (absent or null counts as false); 'integer' a whole number;
// 'uint?' / 'uint32?' a non-negative whole number or absent; 'texts' an array of
// strings; 'object' an input record whose fields belong to the owning page.

export type ArgKind =
  | 'text'
  | 'text?'
  | 'boolean'
  | 'boolean?'
  | 'integer'
  | 'uint?'
  | 'uint32?'
  | 'texts'
  | 'object';

export interface CommandSpec {
  readonly mode: 'sync' | 'async';
  readonly args: Readonly<Record<string, ArgKind>>;
}

export const COMMANDS = {
  app_status: { mode: 'sync', args: {} },
  auto_save_session_memories: { mode: 'async', args: { sessionId: 'text' } },
  cancel_generation: { mode: 'sync', args: { requestId: 'text' } },
  cancel_web_crawl: { mode: 'sync', args: {} },
  check_for_update: { mode: 'async', args: {} },
  clear_app_logs: { mode: 'sync', args: {} },
  copy_knowledge_document_source_to_directory: { mode: 'async', args: { id: 'text' } },
  create_agent: { mode: 'sync', args: { input: 'object' } },
  create_knowledge: { mode: 'sync', args: { input: 'object' } },
  create_knowledge_base: { mode: 'sync', args: { input: 'object' } },
  create_knowledge_source: { mode: 'sync', args: { input: 'object' } },
  create_mcp_server: { mode: 'sync', args: { input: 'object' } },
  create_model_provider: { mode: 'sync', args: { input: 'object' } },
  create_session: { mode: 'sync', args: { agentId: 'text', title: 'text?', workspaceDir: 'text?' } },
  create_task: { mode: 'sync', args: { input: 'object' } },
  delete_agent: { mode: 'sync', args: { agentId: 'text' } },
  delete_channel: { mode: 'sync', args: { channelId: 'text' } },
  delete_knowledge: { mode: 'sync', args: { id: 'text' } },
  delete_knowledge_base: { mode: 'sync', args: { id: 'text' } },
  delete_knowledge_chunk: { mode: 'sync', args: { id: 'text' } },
  delete_knowledge_document: { mode: 'sync', args: { id: 'text' } },
  delete_knowledge_source: { mode: 'sync', args: { id: 'text' } },
  delete_mcp_server: { mode: 'sync', args: { id: 'text' } },
  delete_message_attachment: { mode: 'sync', args: { attachmentId: 'text' } },
  delete_model_provider: { mode: 'sync', args: { id: 'text' } },
  delete_session: { mode: 'sync', args: { sessionId: 'text' } },
  delete_skill: { mode: 'sync', args: { id: 'text' } },
  delete_task: { mode: 'sync', args: { taskId: 'text' } },
  dismiss_update: { mode: 'sync', args: { version: 'text' } },
  download_and_open_update: { mode: 'async', args: {} },
  edge_tts_speak: { mode: 'async', args: { text: 'text', voice: 'text' } },
  ensure_builtin_mcp_server: { mode: 'sync', args: { key: 'text' } },
  export_knowledge: { mode: 'sync', args: { input: 'object' } },
  export_markdown_file: { mode: 'async', args: { defaultFileName: 'text', content: 'text' } },
  generate_agent_system_prompt: { mode: 'async', args: { input: 'object' } },
  get_agent_memory: { mode: 'sync', args: { agentId: 'text' } },
  get_boot_snapshot: { mode: 'sync', args: {} },
  get_channel_webhook_info: { mode: 'sync', args: { includeSecret: 'boolean?' } },
  get_composer_draft: { mode: 'sync', args: { sessionId: 'text' } },
  get_data_locations: { mode: 'sync', args: {} },
  get_initial_session_payload: { mode: 'sync', args: { sessionId: 'text' } },
  get_model_settings: { mode: 'sync', args: {} },
  get_run_sandbox: { mode: 'sync', args: {} },
  get_run_view_mode: { mode: 'sync', args: {} },
  get_session_context_status: { mode: 'sync', args: { sessionId: 'text' } },
  get_session_context_summary: { mode: 'sync', args: { sessionId: 'text' } },
  get_token_usage_stats: { mode: 'sync', args: { query: 'object' } },
  get_ui_language: { mode: 'sync', args: {} },
  get_ui_preferences: { mode: 'sync', args: {} },
  get_voice_settings: { mode: 'sync', args: {} },
  get_wechat_personal_login_status: { mode: 'async', args: { channelId: 'text' } },
  import_knowledge_document: { mode: 'async', args: { knowledgeBaseId: 'text' } },
  import_web_crawl: { mode: 'async', args: { input: 'object' } },
  install_external_skill_from_directory: { mode: 'async', args: {} },
  install_external_skill_from_url: { mode: 'async', args: { url: 'text' } },
  install_external_skill_from_zip: { mode: 'async', args: {} },
  list_agent_knowledge_base_ids: { mode: 'sync', args: { agentId: 'text' } },
  list_agent_knowledge_source_ids: { mode: 'sync', args: { agentId: 'text' } },
  list_agents: { mode: 'sync', args: {} },
  list_app_log_areas: { mode: 'sync', args: {} },
  list_app_logs: { mode: 'sync', args: { query: 'object' } },
  list_builtin_mcp_servers: { mode: 'sync', args: {} },
  list_channel_messages: { mode: 'sync', args: { channelId: 'text' } },
  list_channels: { mode: 'sync', args: {} },
  list_knowledge: { mode: 'sync', args: {} },
  list_knowledge_bases: { mode: 'sync', args: {} },
  list_knowledge_chunks: { mode: 'sync', args: { documentId: 'text' } },
  list_knowledge_documents: { mode: 'sync', args: { knowledgeBaseId: 'text' } },
  list_knowledge_sources: { mode: 'sync', args: {} },
  list_mcp_knowledge_tool_options: { mode: 'sync', args: {} },
  list_mcp_server_tools: { mode: 'sync', args: { id: 'text' } },
  list_mcp_servers: { mode: 'sync', args: {} },
  list_live_replies: { mode: 'sync', args: { requestId: 'text?' } },
  list_messages: { mode: 'sync', args: { sessionId: 'text' } },
  list_messages_before: { mode: 'sync', args: { sessionId: 'text', beforeCreatedAt: 'integer', limit: 'uint?' } },
  list_model_providers: { mode: 'sync', args: {} },
  list_sessions: { mode: 'sync', args: {} },
  list_skills: { mode: 'sync', args: {} },
  list_task_runs: { mode: 'sync', args: { taskId: 'text' } },
  list_tasks: { mode: 'sync', args: {} },
  open_data_location: { mode: 'sync', args: { kind: 'text' } },
  open_knowledge_document_source: { mode: 'sync', args: { id: 'text' } },
  open_microphone_settings: { mode: 'sync', args: {} },
  open_session_workspace_dir: { mode: 'sync', args: { sessionId: 'text' } },
  preview_web_crawl: { mode: 'async', args: { config: 'object' } },
  refresh_external_skills: { mode: 'sync', args: {} },
  refresh_mcp_server_tools: { mode: 'sync', args: { id: 'text' } },
  regenerate_message: { mode: 'async', args: { sessionId: 'text', requestId: 'text' } },
  rename_session: { mode: 'sync', args: { sessionId: 'text', title: 'text' } },
  run_task_now: { mode: 'async', args: { taskId: 'text' } },
  save_agent_knowledge_base_ids: { mode: 'sync', args: { agentId: 'text', knowledgeBaseIds: 'texts' } },
  save_agent_knowledge_source_ids: { mode: 'sync', args: { agentId: 'text', sourceIds: 'texts' } },
  save_channel: { mode: 'sync', args: { input: 'object' } },
  save_composer_draft: { mode: 'sync', args: { sessionId: 'text', content: 'text' } },
  save_channel_message_attachment: { mode: 'async', args: { attachmentId: 'text' } },
  save_model_settings: { mode: 'sync', args: { settings: 'object' } },
  save_run_view_mode: { mode: 'sync', args: { mode: 'text' } },
  save_ui_language: { mode: 'sync', args: { language: 'text', resolvedLanguage: 'text?' } },
  save_ui_preferences: { mode: 'sync', args: { preferences: 'object' } },
  save_voice_settings: { mode: 'sync', args: { settings: 'object' } },
  select_knowledge_export_directory: { mode: 'async', args: {} },
  select_message_attachments: { mode: 'async', args: { sessionId: 'text' } },
  select_workspace_directory: { mode: 'async', args: {} },
  send_message: { mode: 'async', args: { sessionId: 'text', content: 'text', requestId: 'text' } },
  send_message_with_attachments: { mode: 'async', args: { sessionId: 'text', content: 'text', attachmentIds: 'texts', requestId: 'text' } },
  set_knowledge_document_retrieval_enabled: { mode: 'sync', args: { id: 'text', enabled: 'boolean' } },
  set_mcp_server_enabled: { mode: 'sync', args: { id: 'text', enabled: 'boolean' } },
  sherpa_add_audio: { mode: 'sync', args: { pcmBase64: 'text', sampleRate: 'uint32?' } },
  sherpa_cancel_download: { mode: 'sync', args: {} },
  sherpa_cancel_session: { mode: 'sync', args: {} },
  sherpa_delete_all: { mode: 'sync', args: {} },
  sherpa_delete_model: { mode: 'sync', args: { tier: 'text?' } },
  sherpa_download_model: { mode: 'async', args: { tier: 'text?' } },
  sherpa_get_status: { mode: 'sync', args: { includeDiskBytes: 'boolean?' } },
  sherpa_set_model_tier: { mode: 'sync', args: { tier: 'text' } },
  sherpa_start_session: { mode: 'sync', args: { sampleRate: 'uint32?' } },
  sherpa_stop_session: { mode: 'sync', args: {} },
  sherpa_warmup: { mode: 'sync', args: {} },
  simulate_channel_message: { mode: 'async', args: { input: 'object' } },
  start_wechat_personal_login: { mode: 'async', args: { channelId: 'text' } },
  test_channel_connection: { mode: 'async', args: { channelId: 'text' } },
  test_enable_refresh_mcp_server: { mode: 'sync', args: { id: 'text' } },
  test_knowledge_source: { mode: 'async', args: { id: 'text', query: 'text?' } },
  test_mcp_server: { mode: 'sync', args: { id: 'text' } },
  test_model_connection: { mode: 'async', args: { settings: 'object' } },
  toggle_channel: { mode: 'sync', args: { channelId: 'text', enabled: 'boolean' } },
  toggle_skill: { mode: 'sync', args: { id: 'text', enabled: 'boolean' } },
  toggle_task: { mode: 'sync', args: { taskId: 'text', enabled: 'boolean' } },
  transcribe_audio: { mode: 'async', args: { audioBase64: 'text', mimeType: 'text', language: 'text?', model: 'text?' } },
  update_agent: { mode: 'sync', args: { agentId: 'text', input: 'object' } },
  update_knowledge: { mode: 'sync', args: { id: 'text', input: 'object' } },
  update_knowledge_chunk: { mode: 'sync', args: { id: 'text', input: 'object' } },
  update_knowledge_source: { mode: 'sync', args: { id: 'text', input: 'object' } },
  update_mcp_server: { mode: 'sync', args: { id: 'text', input: 'object' } },
  update_model_provider: { mode: 'sync', args: { id: 'text', input: 'object' } },
  update_session_workspace_dir: { mode: 'sync', args: { sessionId: 'text', workspaceDir: 'text?' } },
  update_task: { mode: 'sync', args: { taskId: 'text', input: 'object' } },
} as const satisfies Record<string, CommandSpec>;

export type CommandName = keyof typeof COMMANDS;

/** True when `name` is a command the program knows (exact, case-sensitive). */
export function isCommandName(name: string): name is CommandName {
  return Object.prototype.hasOwnProperty.call(COMMANDS, name);
}
