// Table, index, full-text and seeded-settings statements of the schema.
#include "db/schema.h"

#include <string>

#include "app/agent_capabilities.h"
#include "platform/fts_word_tokenizer.h"

namespace db::schema {

namespace {

// ---- agents, conversations and their run records -----------------------------

std::string agents_table() {
  // Built at run time because the default capabilities come from a function. The version-1
  // migration adds the column to older files with the same call, so both kinds of file share one
  // default. The JSON lands inside a single-quoted SQL literal, so a single quote in it would end
  // the literal early.
  return R"sql(
CREATE TABLE IF NOT EXISTS agents (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  system_prompt TEXT NOT NULL DEFAULT '',
  default_model TEXT NOT NULL DEFAULT 'openai-compatible',
  capabilities_json TEXT NOT NULL DEFAULT ')sql" +
         agents::capabilities_to_json(AgentCapabilities{}) + R"sql(',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql";
}

// Deleting an agent deletes its sessions, and through them their messages, but only on a
// connection with foreign keys switched on, since SQLite keeps that setting per connection. Older
// files get `workspace_dir` appended by the version-1 migration, after `updated_at`, so name the
// columns instead of counting on their position.
constexpr std::string_view kSessions = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  agent_id TEXT NOT NULL,
  title TEXT NOT NULL,
  workspace_dir TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  FOREIGN KEY(agent_id) REFERENCES agents(id) ON DELETE CASCADE
);
)sql";

// An insert with a role outside the three fails on the CHECK. SQLite cannot alter a CHECK in place
// and IF NOT EXISTS skips a table that is there, so a fourth role needs a migration that rebuilds
// the table, not just an edit here.
constexpr std::string_view kMessages = R"sql(
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('system', 'user', 'assistant')),
  content TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  FOREIGN KEY(session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
)sql";

// The open sequence looks for this table by name before it asks for the schema version. A file
// without it counts as version 0 and gets both batches and the migrations; renaming the table here
// alone would send every open down that path.
constexpr std::string_view kAppSettings = R"sql(
CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// No constraint limits `is_default` to one row, so writers have to clear the old flag when they
// set a new one. The index idx_model_providers_default lists flagged rows first and the latest
// updated first among equals.
constexpr std::string_view kModelProviders = R"sql(
CREATE TABLE IF NOT EXISTS model_providers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  base_url TEXT NOT NULL,
  api_key TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT '',
  temperature REAL NOT NULL DEFAULT 0.7,
  is_default INTEGER NOT NULL DEFAULT 0,
  capabilities_json TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql";

// ---- knowledge -------------------------------------------------------------

constexpr std::string_view kKnowledgeBases = R"sql(
CREATE TABLE IF NOT EXISTS knowledge_bases (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql";

// A document whose reading stopped at a bound of its budget (pages, time,
// the reader's memory) keeps which one in `cut_reason` with the pages read
// of its pages; '' for one read whole. Added with schema version 12
// (db/migrations.cpp adds them to older files), after the older columns so
// both kinds of file agree on the column order.
constexpr std::string_view kKnowledgeDocuments = R"sql(
CREATE TABLE IF NOT EXISTS knowledge_documents (
  id TEXT PRIMARY KEY,
  knowledge_base_id TEXT NOT NULL,
  title TEXT NOT NULL,
  file_name TEXT NOT NULL DEFAULT '',
  file_path TEXT NOT NULL DEFAULT '',
  source_url TEXT NOT NULL DEFAULT '',
  file_type TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'ready',
  error TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  cut_reason TEXT NOT NULL DEFAULT '',
  pages_read INTEGER NOT NULL DEFAULT 0,
  page_count INTEGER NOT NULL DEFAULT 0,
  FOREIGN KEY(knowledge_base_id) REFERENCES knowledge_bases(id) ON DELETE CASCADE
);
)sql";

// Must stay a rowid table: the key is TEXT, so SQLite keeps a separate rowid, and the full-text
// index finds its chunks by it. The index also reads `title`, `content` and `source` by name, so
// renaming one breaks it. `knowledge_base_id` repeats the document's base, which lets chunks be
// filtered without a join; nothing here checks that the two agree, so moving a document must
// update its chunks too.
constexpr std::string_view kKnowledgeChunks = R"sql(
CREATE TABLE IF NOT EXISTS knowledge_chunks (
  id TEXT PRIMARY KEY,
  document_id TEXT NOT NULL,
  knowledge_base_id TEXT NOT NULL,
  title TEXT NOT NULL,
  content TEXT NOT NULL,
  original_content TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '',
  page_number INTEGER,
  chunk_index INTEGER NOT NULL DEFAULT 0,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  FOREIGN KEY(document_id) REFERENCES knowledge_documents(id) ON DELETE CASCADE,
  FOREIGN KEY(knowledge_base_id) REFERENCES knowledge_bases(id) ON DELETE CASCADE
);
)sql";

// The pair is the key, so linking the same base to an agent twice fails instead of adding a second
// row. Deleting either side removes just the link. The key serves lookups by agent;
// idx_agent_knowledge_bases_base serves those by base.
constexpr std::string_view kAgentKnowledgeBases = R"sql(
CREATE TABLE IF NOT EXISTS agent_knowledge_bases (
  agent_id TEXT NOT NULL,
  knowledge_base_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY(agent_id, knowledge_base_id),
  FOREIGN KEY(agent_id) REFERENCES agents(id) ON DELETE CASCADE,
  FOREIGN KEY(knowledge_base_id) REFERENCES knowledge_bases(id) ON DELETE CASCADE
);
)sql";

// Part of both the base and the knowledge batch; whichever runs second finds the table and skips
// it. For the same reason a column added here reaches new files only, and older ones need an ADD
// COLUMN step in a migration.
constexpr std::string_view kKnowledgeSources = R"sql(
CREATE TABLE IF NOT EXISTS knowledge_sources (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  source_type TEXT NOT NULL DEFAULT 'http',
  enabled INTEGER NOT NULL DEFAULT 1,
  retrieval_mode TEXT NOT NULL DEFAULT 'auto',
  config_json TEXT NOT NULL DEFAULT '{}',
  timeout_ms INTEGER NOT NULL DEFAULT 5000,
  top_k INTEGER NOT NULL DEFAULT 6,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql";

// At most one row per source, as the source's id is the key. Kept apart from knowledge_sources, so
// a query on that table alone does not return the key columns. The row goes with its source.
constexpr std::string_view kKnowledgeSourceSecrets = R"sql(
CREATE TABLE IF NOT EXISTS knowledge_source_secrets (
  source_id TEXT PRIMARY KEY,
  api_key_ciphertext TEXT NOT NULL DEFAULT '',
  api_key_iv TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL,
  FOREIGN KEY(source_id) REFERENCES knowledge_sources(id) ON DELETE CASCADE
);
)sql";

// The key starts with `agent_id`, so it cannot serve a search by source. That is what
// idx_agent_knowledge_sources_source is for; without it, deleting a source would scan this whole
// table for links to remove.
constexpr std::string_view kAgentKnowledgeSources = R"sql(
CREATE TABLE IF NOT EXISTS agent_knowledge_sources (
  agent_id TEXT NOT NULL,
  source_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY(agent_id, source_id),
  FOREIGN KEY(agent_id) REFERENCES agents(id) ON DELETE CASCADE,
  FOREIGN KEY(source_id) REFERENCES knowledge_sources(id) ON DELETE CASCADE
);
)sql";

// ---- memories, skills, MCP servers -------------------------------------------

// `agent_id` and `session_id` are not declared here: every database gets them
// from the version-1 migration, new ones included.
constexpr std::string_view kMemories = R"sql(
CREATE TABLE IF NOT EXISTS memories (
  id TEXT PRIMARY KEY,
  scope TEXT NOT NULL DEFAULT 'global',
  content TEXT NOT NULL,
  confidence TEXT NOT NULL DEFAULT '中',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql";

// The nine columns from `parameters_schema` to `metadata` are the ones the version-1 migration
// appends to older files, where they come after `updated_at`. Column order therefore differs
// between files: an INSERT without a column list, or a read by position from SELECT *, would mix
// up fields. `handler_type` and `metadata` also decide which server's revision a write counts for,
// in the triggers further down.
constexpr std::string_view kSkills = R"sql(
CREATE TABLE IF NOT EXISTS skills (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  description TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 0,
  parameters_schema TEXT NOT NULL DEFAULT '{}',
  handler_type TEXT NOT NULL DEFAULT 'manual',
  permission_level TEXT NOT NULL DEFAULT 'disabled',
  install_path TEXT,
  entry TEXT,
  runtime TEXT,
  version TEXT,
  instruction_content TEXT,
  metadata TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql";

// The unique index on `builtin_key` is not declared here: migrate_mcp_server_source creates it
// right after the base batch, once older files have the column. `revision` stands last because the
// version-12 migration appends it to older files. The UNIQUE name means an installed server cannot
// share its name with a hand-made one.
constexpr std::string_view kMcpServers = R"sql(
CREATE TABLE IF NOT EXISTS mcp_servers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  enabled INTEGER NOT NULL DEFAULT 1,
  transport TEXT NOT NULL DEFAULT 'stdio',
  command TEXT NOT NULL DEFAULT '',
  args_json TEXT NOT NULL DEFAULT '[]',
  env_json TEXT NOT NULL DEFAULT '{}',
  url TEXT,
  permission_level TEXT NOT NULL DEFAULT 'safe',
  source TEXT NOT NULL DEFAULT 'custom',
  builtin_key TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  revision INTEGER NOT NULL DEFAULT 0
);
)sql";

// A server's revision counts every write of its row and of its mirrored
// skills, whoever writes them: a command that read a server, waited on it and
// writes afterwards compares the number it read with the one it finds. A
// time stamp could not tell an edit changed and changed back within one
// millisecond from no edit. An update that sets the revision itself does not
// count twice. A skill belongs to the server its metadata names; metadata
// that is no JSON names none and never fails the skill's own write.
constexpr std::string_view kMcpRevisionTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS mcp_servers_revision_update AFTER UPDATE ON mcp_servers
WHEN NEW.revision = OLD.revision
BEGIN
  UPDATE mcp_servers SET revision = OLD.revision + 1 WHERE id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS mcp_mirror_revision_insert AFTER INSERT ON skills
WHEN NEW.handler_type = 'mcp'
BEGIN
  UPDATE mcp_servers SET revision = revision + 1
    WHERE id = CASE WHEN json_valid(NEW.metadata) THEN json_extract(NEW.metadata, '$.serverId') END;
END;
CREATE TRIGGER IF NOT EXISTS mcp_mirror_revision_update AFTER UPDATE ON skills
WHEN OLD.handler_type = 'mcp' OR NEW.handler_type = 'mcp'
BEGIN
  UPDATE mcp_servers SET revision = revision + 1
    WHERE id IN (CASE WHEN json_valid(OLD.metadata) THEN json_extract(OLD.metadata, '$.serverId') END,
                 CASE WHEN json_valid(NEW.metadata) THEN json_extract(NEW.metadata, '$.serverId') END);
END;
CREATE TRIGGER IF NOT EXISTS mcp_mirror_revision_delete AFTER DELETE ON skills
WHEN OLD.handler_type = 'mcp'
BEGIN
  UPDATE mcp_servers SET revision = revision + 1
    WHERE id = CASE WHEN json_valid(OLD.metadata) THEN json_extract(OLD.metadata, '$.serverId') END;
END;
)sql";

// ---- channels ----------------------------------------------------------------

constexpr std::string_view kChannels = R"sql(
CREATE TABLE IF NOT EXISTS channels (
  id TEXT PRIMARY KEY,
  channel_type TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'disabled',
  default_agent_id TEXT,
  config_json TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  FOREIGN KEY(default_agent_id) REFERENCES agents(id) ON DELETE SET NULL
);
)sql";

// One conversation of a channel is bound to one session at a time: a second row for the same pair
// fails, so rebinding has to update the row. The same external id on two channels makes two
// separate bindings. Deleting the session or the agent drops the binding but not the channel's
// recorded messages.
constexpr std::string_view kChannelBindings = R"sql(
CREATE TABLE IF NOT EXISTS channel_bindings (
  id TEXT PRIMARY KEY,
  channel_id TEXT NOT NULL,
  external_conversation_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  agent_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(channel_id, external_conversation_id),
  FOREIGN KEY(channel_id) REFERENCES channels(id) ON DELETE CASCADE,
  FOREIGN KEY(session_id) REFERENCES sessions(id) ON DELETE CASCADE,
  FOREIGN KEY(agent_id) REFERENCES agents(id) ON DELETE CASCADE
);
)sql";

// Deleting a session or a message clears the link and keeps the row, so the channel's history
// outlives the conversation. The index on `message_id` belongs to the version-1 migration: an
// older file gains the column only there, and an index on a missing column would fail the whole
// base batch, which runs earlier. `status` has no CHECK, so the database accepts any word.
constexpr std::string_view kChannelMessages = R"sql(
CREATE TABLE IF NOT EXISTS channel_messages (
  id TEXT PRIMARY KEY,
  channel_id TEXT NOT NULL,
  session_id TEXT,
  message_id TEXT,
  external_message_id TEXT,
  direction TEXT NOT NULL CHECK (direction IN ('inbound', 'outbound')),
  sender_id TEXT,
  sender_name TEXT,
  content TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'success',
  error TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  FOREIGN KEY(channel_id) REFERENCES channels(id) ON DELETE CASCADE,
  FOREIGN KEY(session_id) REFERENCES sessions(id) ON DELETE SET NULL,
  FOREIGN KEY(message_id) REFERENCES messages(id) ON DELETE SET NULL
);
)sql";

// Keyed by channel and user together: the same external id seen on two channels is two contacts,
// each with its own name and avatar. Refreshing a known contact must therefore update the row, as
// a plain insert fails.
constexpr std::string_view kChannelContacts = R"sql(
CREATE TABLE IF NOT EXISTS channel_contacts (
  channel_id TEXT NOT NULL,
  external_user_id TEXT NOT NULL,
  display_name TEXT NOT NULL DEFAULT '',
  avatar_url TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL,
  PRIMARY KEY(channel_id, external_user_id),
  FOREIGN KEY(channel_id) REFERENCES channels(id) ON DELETE CASCADE
);
)sql";

// Rows vanish with their message, and so with its channel. A cascade removes only the row: a file
// at `local_path` stays on disk until code deletes it. `size_bytes` may be NULL, so a size that
// was never recorded differs from an empty file's 0.
constexpr std::string_view kChannelMessageAttachments = R"sql(
CREATE TABLE IF NOT EXISTS channel_message_attachments (
  id TEXT PRIMARY KEY,
  channel_message_id TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'file',
  file_name TEXT NOT NULL DEFAULT '',
  mime_type TEXT NOT NULL DEFAULT '',
  size_bytes INTEGER,
  local_path TEXT NOT NULL DEFAULT '',
  text_content TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending',
  error TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  FOREIGN KEY(channel_message_id) REFERENCES channel_messages(id) ON DELETE CASCADE
);
)sql";

// A channel message that was accepted and still needs (or needed) its reply:
// what the turn needs to run again after a restart, where its reply goes, how
// far its delivery got, and how it ended. Written with the inbound row,
// before the platform is answered. The delivery columns came with schema
// version 10 (db/migrations.cpp adds them to older files); they follow the
// older columns so the two kinds of file agree on the column order.
constexpr std::string_view kChannelTurns = R"sql(
CREATE TABLE IF NOT EXISTS channel_turns (
  inbound_message_id TEXT PRIMARY KEY,
  channel_id TEXT NOT NULL,
  external_conversation_id TEXT NOT NULL,
  content TEXT NOT NULL,
  failure_label TEXT NOT NULL DEFAULT '',
  delivery_json TEXT NOT NULL DEFAULT '{}',
  state TEXT NOT NULL DEFAULT 'queued' CHECK (state IN ('queued', 'done')),
  attempts INTEGER NOT NULL DEFAULT 0,
  outbound_message_id TEXT,
  outcome_json TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  delivery_state TEXT NOT NULL DEFAULT 'received',
  send_attempts INTEGER NOT NULL DEFAULT 0,
  send_crashes INTEGER NOT NULL DEFAULT 0,
  next_send_at INTEGER NOT NULL DEFAULT 0,
  delivery_error TEXT NOT NULL DEFAULT '',
  FOREIGN KEY(inbound_message_id) REFERENCES channel_messages(id) ON DELETE CASCADE,
  FOREIGN KEY(channel_id) REFERENCES channels(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_channel_turns_state_created ON channel_turns(state, created_at);
CREATE INDEX IF NOT EXISTS idx_channel_turns_conversation ON channel_turns(channel_id, external_conversation_id, state);
)sql";

// ---- attachments, tasks and run records ---------------------------------------

constexpr std::string_view kMessageAttachments = R"sql(
CREATE TABLE IF NOT EXISTS message_attachments (
  id TEXT PRIMARY KEY,
  message_id TEXT,
  session_id TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'local',
  kind TEXT NOT NULL DEFAULT 'file',
  file_name TEXT NOT NULL DEFAULT '',
  mime_type TEXT NOT NULL DEFAULT '',
  size_bytes INTEGER,
  local_path TEXT NOT NULL DEFAULT '',
  text_content TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'draft',
  error TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  FOREIGN KEY(message_id) REFERENCES messages(id) ON DELETE CASCADE,
  FOREIGN KEY(session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
)sql";

// Deleting the agent leaves the task in place with a NULL `agent_id`, so code that runs tasks must
// expect one without an agent. A NULL `next_run_at` never satisfies a comparison such as
// next_run_at <= now, so such a task stays out of a search by due time. The time zone default
// applies only when an insert names none.
constexpr std::string_view kTasks = R"sql(
CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  task_type TEXT NOT NULL DEFAULT 'scheduled',
  enabled INTEGER NOT NULL DEFAULT 1,
  agent_id TEXT,
  trigger_type TEXT NOT NULL DEFAULT 'manual',
  trigger_config_json TEXT NOT NULL DEFAULT '{}',
  timezone TEXT NOT NULL DEFAULT 'Asia/Shanghai',
  prompt TEXT NOT NULL DEFAULT '',
  context_config_json TEXT NOT NULL DEFAULT '{}',
  output_config_json TEXT NOT NULL DEFAULT '{}',
  notification_config_json TEXT NOT NULL DEFAULT '{}',
  permission_config_json TEXT NOT NULL DEFAULT '{}',
  retry_config_json TEXT NOT NULL DEFAULT '{}',
  next_run_at INTEGER,
  last_run_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  FOREIGN KEY(agent_id) REFERENCES agents(id) ON DELETE SET NULL
);
)sql";

// The defaults describe a run that has just begun: status 'running', no finish time, duration 0.
// Nothing in the schema moves it on, so a run cut short keeps reading 'running' until code
// rewrites it. The run outlives its session but not its task.
constexpr std::string_view kTaskRuns = R"sql(
CREATE TABLE IF NOT EXISTS task_runs (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL,
  session_id TEXT,
  status TEXT NOT NULL DEFAULT 'running',
  started_at INTEGER NOT NULL,
  finished_at INTEGER,
  input_snapshot_json TEXT NOT NULL DEFAULT '{}',
  output_text TEXT NOT NULL DEFAULT '',
  error_message TEXT NOT NULL DEFAULT '',
  duration_ms INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  FOREIGN KEY(task_id) REFERENCES tasks(id) ON DELETE CASCADE,
  FOREIGN KEY(session_id) REFERENCES sessions(id) ON DELETE SET NULL
);
)sql";

// `message_id` has no foreign key, so a record may name a message that is gone; joins to messages
// must allow for that. Deleting a skill also deletes its records here, so refreshing a skill by
// delete and insert would lose its call history; update the row instead.
constexpr std::string_view kSkillInvocations = R"sql(
CREATE TABLE IF NOT EXISTS skill_invocations (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  message_id TEXT,
  skill_id TEXT NOT NULL,
  skill_name TEXT NOT NULL,
  arguments TEXT NOT NULL DEFAULT '{}',
  result TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'success',
  latency_ms INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  FOREIGN KEY(session_id) REFERENCES sessions(id) ON DELETE CASCADE,
  FOREIGN KEY(skill_id) REFERENCES skills(id) ON DELETE CASCADE
);
)sql";

// `request_id` is required while `message_id` may be NULL, so steps can be stored before their
// message exists and linked later. The two run-step indexes match: one finds steps by request, the
// other by session and message, both in `sequence` order. Unlike skill_invocations, a step linked
// to a message is deleted with it.
constexpr std::string_view kMessageRunSteps = R"sql(
CREATE TABLE IF NOT EXISTS message_run_steps (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  request_id TEXT NOT NULL,
  message_id TEXT,
  phase TEXT NOT NULL,
  label TEXT NOT NULL,
  detail TEXT,
  status TEXT NOT NULL DEFAULT 'running',
  skill_name TEXT,
  started_at INTEGER NOT NULL,
  finished_at INTEGER,
  latency_ms INTEGER,
  sequence INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  FOREIGN KEY(session_id) REFERENCES sessions(id) ON DELETE CASCADE,
  FOREIGN KEY(message_id) REFERENCES messages(id) ON DELETE CASCADE
);
)sql";

// One row per request: a second insert with the same `request_id` fails, so progress has to be
// written as updates. SET NULL on the agent matters only when the session belongs to another
// agent; otherwise deleting the agent deletes the session, and the run with it.
constexpr std::string_view kAgentWorkflowRuns = R"sql(
CREATE TABLE IF NOT EXISTS agent_workflow_runs (
  id TEXT PRIMARY KEY,
  request_id TEXT NOT NULL UNIQUE,
  session_id TEXT NOT NULL,
  agent_id TEXT,
  kind TEXT NOT NULL DEFAULT 'chat',
  status TEXT NOT NULL DEFAULT 'running',
  input_preview TEXT NOT NULL DEFAULT '',
  output_preview TEXT NOT NULL DEFAULT '',
  error_message TEXT NOT NULL DEFAULT '',
  started_at INTEGER NOT NULL,
  finished_at INTEGER,
  latency_ms INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  FOREIGN KEY(session_id) REFERENCES sessions(id) ON DELETE CASCADE,
  FOREIGN KEY(agent_id) REFERENCES agents(id) ON DELETE SET NULL
);
)sql";

// One summary per session, rewritten as the session grows. `covered_until_message_id` has no
// foreign key and may name a deleted message; `covered_until_created_at` stays readable in that
// case. The defaults, NULL and 0, describe a summary that covers nothing yet.
constexpr std::string_view kSessionContextSummaries = R"sql(
CREATE TABLE IF NOT EXISTS session_context_summaries (
  session_id TEXT PRIMARY KEY,
  summary TEXT NOT NULL DEFAULT '',
  covered_until_message_id TEXT,
  covered_until_created_at INTEGER NOT NULL DEFAULT 0,
  source_message_count INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0,
  FOREIGN KEY(session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
)sql";

// Provider and channel names are copied into the row, so usage can still be labelled after a
// channel is deleted and its id set to NULL. `provider_id` has no foreign key and keeps its value
// whatever happens to the provider. Its index comes from the version-1 migration, because an older
// file has no such column while the base batch runs. Usage is lost with its session or agent.
constexpr std::string_view kTokenUsage = R"sql(
CREATE TABLE IF NOT EXISTS token_usage (
  id TEXT PRIMARY KEY,
  request_id TEXT NOT NULL UNIQUE,
  session_id TEXT NOT NULL,
  message_id TEXT,
  agent_id TEXT NOT NULL,
  channel_id TEXT,
  channel_type TEXT NOT NULL DEFAULT 'local',
  channel_name TEXT NOT NULL DEFAULT '本地',
  provider_id TEXT,
  provider_name TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT '',
  prompt_tokens INTEGER NOT NULL DEFAULT 0,
  completion_tokens INTEGER NOT NULL DEFAULT 0,
  total_tokens INTEGER NOT NULL DEFAULT 0,
  estimated INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  FOREIGN KEY(session_id) REFERENCES sessions(id) ON DELETE CASCADE,
  FOREIGN KEY(message_id) REFERENCES messages(id) ON DELETE SET NULL,
  FOREIGN KEY(agent_id) REFERENCES agents(id) ON DELETE CASCADE,
  FOREIGN KEY(channel_id) REFERENCES channels(id) ON DELETE SET NULL
);
)sql";

// The CHECK compares exact case, so 'warn' is refused where 'WARN' is stored. No foreign keys: log
// lines outlive what they mention. The version-10 migration searches `message` in the 'channels'
// area for sent replies, so trimming the log before that migration would hide sends it needs to
// see.
constexpr std::string_view kAppLogs = R"sql(
CREATE TABLE IF NOT EXISTS app_logs (
  id TEXT PRIMARY KEY,
  level TEXT NOT NULL CHECK (level IN ('ERROR', 'WARN', 'INFO')),
  area TEXT NOT NULL,
  message TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT 'backend',
  request_id TEXT,
  created_at INTEGER NOT NULL
);
)sql";

// ---- indexes -----------------------------------------------------------------

constexpr std::string_view kKnowledgeSourceIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_knowledge_sources_enabled ON knowledge_sources(enabled, source_type);
CREATE INDEX IF NOT EXISTS idx_agent_knowledge_sources_source ON agent_knowledge_sources(source_id);
)sql";

// Held apart from kIndexes so that the base batch and channel_contacts_batch can each place it
// after the table it needs.
constexpr std::string_view kChannelContactsIndex = R"sql(
CREATE INDEX IF NOT EXISTS idx_channel_contacts_updated ON channel_contacts(updated_at DESC);
)sql";

// The indexes of the base batch other than the ones shared with the
// knowledge batch and the version-1 migration (above).
constexpr std::string_view kIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_sessions_updated_at ON sessions(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_messages_session_created_at ON messages(session_id, created_at ASC);
CREATE INDEX IF NOT EXISTS idx_memories_updated_at ON memories(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_mcp_servers_enabled ON mcp_servers(enabled, name);
CREATE INDEX IF NOT EXISTS idx_model_providers_default ON model_providers(is_default DESC, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_message_attachments_session_message ON message_attachments(session_id, message_id, created_at ASC);
CREATE INDEX IF NOT EXISTS idx_message_attachments_status ON message_attachments(status, created_at);
CREATE INDEX IF NOT EXISTS idx_skill_invocations_session_created_at ON skill_invocations(session_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_skill_invocations_message ON skill_invocations(message_id);
CREATE INDEX IF NOT EXISTS idx_message_run_steps_session_message ON message_run_steps(session_id, message_id, sequence ASC);
CREATE INDEX IF NOT EXISTS idx_message_run_steps_request ON message_run_steps(request_id, sequence ASC);
CREATE INDEX IF NOT EXISTS idx_agent_workflow_runs_session_created ON agent_workflow_runs(session_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_agent_workflow_runs_agent_created ON agent_workflow_runs(agent_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_session_context_summaries_updated_at ON session_context_summaries(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_token_usage_created_at ON token_usage(created_at);
CREATE INDEX IF NOT EXISTS idx_token_usage_agent_created ON token_usage(agent_id, created_at);
CREATE INDEX IF NOT EXISTS idx_token_usage_channel_created ON token_usage(channel_id, created_at);
CREATE INDEX IF NOT EXISTS idx_app_logs_created_at ON app_logs(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_app_logs_level_created ON app_logs(level, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_app_logs_area_created ON app_logs(area, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_knowledge_bases_updated_at ON knowledge_bases(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_knowledge_documents_base_updated_at ON knowledge_documents(knowledge_base_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_knowledge_chunks_doc_index ON knowledge_chunks(document_id, chunk_index ASC);
CREATE INDEX IF NOT EXISTS idx_knowledge_chunks_base_updated_at ON knowledge_chunks(knowledge_base_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_knowledge_chunks_enabled ON knowledge_chunks(enabled);
CREATE INDEX IF NOT EXISTS idx_agent_knowledge_bases_base ON agent_knowledge_bases(knowledge_base_id);
CREATE INDEX IF NOT EXISTS idx_channels_type ON channels(channel_type);
CREATE INDEX IF NOT EXISTS idx_channels_enabled ON channels(enabled);
CREATE INDEX IF NOT EXISTS idx_channel_bindings_channel_external ON channel_bindings(channel_id, external_conversation_id);
CREATE INDEX IF NOT EXISTS idx_channel_messages_channel_created ON channel_messages(channel_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_channel_messages_session_created ON channel_messages(session_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_channel_message_attachments_message ON channel_message_attachments(channel_message_id);
CREATE INDEX IF NOT EXISTS idx_tasks_enabled_next_run ON tasks(enabled, next_run_at);
CREATE INDEX IF NOT EXISTS idx_tasks_updated_at ON tasks(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_task_runs_task_created ON task_runs(task_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_task_runs_session ON task_runs(session_id);
)sql";

// OR IGNORE leaves a stored key alone, so running the batch again on an older file never resets a
// choice: a saved model_temperature of '0.2' stays '0.2', while a file without the row gets '0.7'.
// Values are text because app_settings stores only text.
std::string legacy_model_settings() {
  // The address is pasted between single quotes, so the constant must not contain one.
  return R"sql(
INSERT OR IGNORE INTO app_settings (key, value) VALUES ('model_base_url', ')sql" +
         std::string(kDefaultModelBaseUrl) + R"sql(');
INSERT OR IGNORE INTO app_settings (key, value) VALUES ('model_api_key', '');
INSERT OR IGNORE INTO app_settings (key, value) VALUES ('model_name', '');
INSERT OR IGNORE INTO app_settings (key, value) VALUES ('model_temperature', '0.7');
)sql";
}

// ---- full-text index over knowledge chunks --------------------------------------

// External content: the index reads the text from `knowledge_chunks` by rowid,
// so the triggers are its only way of learning about changes. The word
// tokenizer splits Chinese and Japanese into words and folds Latin text;
// FTS5's default would keep a whole Chinese clause as one token.
std::string chunk_index_statement(std::string_view table) {
  // The table name is pasted in as it stands, since SQL cannot bind an identifier; pass fixed
  // names, not outside input. FTS5 fixes the tokenizer when the table is made, and IF NOT EXISTS
  // keeps an existing table, so a changed tokenizer takes effect only in a newly created index.
  return "\nCREATE VIRTUAL TABLE IF NOT EXISTS " + std::string(table) + " USING fts5(\n  title,\n  content,\n  source,\n"
         "  content=knowledge_chunks,\n  content_rowid=rowid,\n  " +
         chunk_index_tokenizer() + "\n);\n";
}

// The hidden column named after the table takes commands. 'delete' must get the old text exactly
// as it was indexed, because the chunk row has already changed when the trigger runs; hence an
// update removes the old words before it adds the new ones. Changing `enabled` indexes the chunk
// afresh and does not take it out, so a search must check that flag itself. INSERT OR REPLACE
// skips the delete trigger unless recursive_triggers is on, which would leave stale entries.
constexpr std::string_view kChunkIndexTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS knowledge_chunks_fts_ai AFTER INSERT ON knowledge_chunks BEGIN
  INSERT INTO knowledge_chunks_fts(rowid, title, content, source) VALUES (new.rowid, new.title, new.content, new.source);
END;
CREATE TRIGGER IF NOT EXISTS knowledge_chunks_fts_ad AFTER DELETE ON knowledge_chunks BEGIN
  INSERT INTO knowledge_chunks_fts(knowledge_chunks_fts, rowid, title, content, source) VALUES ('delete', old.rowid, old.title, old.content, old.source);
END;
CREATE TRIGGER IF NOT EXISTS knowledge_chunks_fts_au AFTER UPDATE ON knowledge_chunks BEGIN
  INSERT INTO knowledge_chunks_fts(knowledge_chunks_fts, rowid, title, content, source) VALUES ('delete', old.rowid, old.title, old.content, old.source);
  INSERT INTO knowledge_chunks_fts(rowid, title, content, source) VALUES (new.rowid, new.title, new.content, new.source);
END;
)sql";

// Created by the knowledge batch alone, not the base batch. The agent's id is the key, so an agent
// has at most one document, deleted along with it. An `updated_at` of 0 means the insert gave no
// time.
constexpr std::string_view kAgentMemoryDocs = R"sql(
CREATE TABLE IF NOT EXISTS agent_memory_docs (
  agent_id TEXT PRIMARY KEY,
  content TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL DEFAULT 0,
  FOREIGN KEY(agent_id) REFERENCES agents(id) ON DELETE CASCADE
);
)sql";

// Adds no separator: each piece has to end its last statement with a semicolon, or it would run
// into the next one.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  // Copies the text, so the result does not depend on the pieces once this returns.
  for (auto part : parts) out += part;
  return out;
}

}  // namespace

// Tables come before the indexes, and app_settings before the rows put into it, as SQLite refuses
// an index or insert on a missing table. Foreign keys set no order: SQLite resolves the parent
// table when rows are written. The MCP revision triggers are left out on purpose of order: the
// version-12 migration creates them after adding `revision`, on new files too, since those start
// at version 0.
std::string_view base_batch() {
  // Built once, on the first call, and kept: the returned view points into this string, so a plain
  // local would leave the caller with freed memory.
  static const std::string batch = agents_table() + join({
      kSessions, kMessages, kAppSettings, kModelProviders, kKnowledgeBases, kKnowledgeDocuments,
      kKnowledgeChunks, kAgentKnowledgeBases, kKnowledgeSources, kKnowledgeSourceSecrets,
      kAgentKnowledgeSources, kMemories, kSkills, kMcpServers, kChannels, kChannelBindings,
      kChannelMessages, kChannelContacts, kChannelMessageAttachments, kChannelTurns, kMessageAttachments, kTasks,
      kTaskRuns, kSkillInvocations, kMessageRunSteps, kAgentWorkflowRuns, kSessionContextSummaries,
      kTokenUsage, kAppLogs, kIndexes, kKnowledgeSourceIndexes, kChannelContactsIndex}) + legacy_model_settings();
  return batch;
}

// Run it after the base batch, because its triggers need knowledge_chunks to exist. The connection
// must already know the word tokenizer, or creating the index fails. A caller has to look for the
// index before running this: afterwards it is there either way, and whether it still needs its
// first fill can no longer be told.
std::string_view knowledge_batch() {
  static const std::string batch = join({kKnowledgeSources, kKnowledgeSourceSecrets, kAgentKnowledgeSources,
                                         kKnowledgeSourceIndexes, chunk_index_table(), kChunkIndexTriggers,
                                         kAgentMemoryDocs});
  return batch;
}

// `porter` wraps the tokenizer named after it and stems the words that one yields. The word-index
// version is passed as the last argument, so it becomes part of the CREATE statement SQLite
// stores: with version "3" the text would end in 3', and an index made under another version can
// be told apart by comparing the two.
std::string chunk_index_tokenizer() {
  return "tokenize = 'porter veltrin_words " + sqlite::word_index_version() + "'";
}

// Creates the index but does not fill it. Over chunks that already exist it starts empty, and
// ensure_knowledge_schema follows with the 'rebuild' command when the index is new.
std::string_view chunk_index_table() {
  static const std::string statement = chunk_index_statement("knowledge_chunks_fts");
  return statement;
}

// Returns a string of its own, as the name varies and there is nothing fixed to keep. An index
// made this way also starts empty, and the triggers above do not feed it: they write to
// knowledge_chunks_fts by name.
std::string chunk_index_table_named(std::string_view table) { return chunk_index_statement(table); }

// The same triggers the knowledge batch creates, for running on their own. A changed body does not
// replace a trigger already in the file; drop the old one first.
std::string_view chunk_index_triggers() { return kChunkIndexTriggers; }

// Counting ends by itself: renaming a server at revision 4 fires the trigger, which writes 5, and
// that write changes the revision, so the WHEN clause stops a second count. A skill update that
// moves it from one server to another counts once for each; one that stays with its server counts
// once. Files past version 12 do not run this again, so a changed trigger needs a new migration.
std::string_view mcp_revision_triggers() { return kMcpRevisionTriggers; }

// For the version-1 migration. In the open sequence the base batch has already created both, so
// there this changes nothing; it lets the migration stand without relying on that.
std::string_view channel_contacts_batch() {
  static const std::string batch = join({kChannelContacts, kChannelContactsIndex});
  return batch;
}

}  // namespace db::schema
