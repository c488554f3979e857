// The SQL batches that create the database schema. Every statement is
// CREATE ... IF NOT EXISTS or INSERT OR IGNORE, so each batch can run again on
// a database of this schema without changing a row.
#pragma once

#include <string>
#include <string_view>

namespace db::schema {

/// The base batch: 29 tables, their 38 indexes and the four legacy model
/// settings that seed the first provider.
std::string_view base_batch();

/// The knowledge batch: the outside-source tables again (for databases whose
/// base batch predates them), the full-text index over knowledge chunks with
/// the three triggers that keep it in step, and `agent_memory_docs`.
std::string_view knowledge_batch();

/// The statement that creates the full-text index over knowledge chunks
/// (part of the knowledge batch); a rebuild of the index runs it alone.
std::string_view chunk_index_table();

/// The same statement for a table of another name: a rebuild fills a new
/// index beside the old one, then puts it in its place.
std::string chunk_index_table_named(std::string_view table);

/// The three triggers that keep the index in step with the chunks.
std::string_view chunk_index_triggers();

/// The tokenizer option of that statement: the word tokenizer under the
/// Porter stemmer, with the segmenter version the index is built with.
std::string chunk_index_tokenizer();

/// The four triggers that keep `mcp_servers.revision` counting every write of
/// a server's row and of its mirrored skills. Needs the column.
std::string_view mcp_revision_triggers();

/// `channel_contacts` with its index, for databases that lack them.
std::string_view channel_contacts_batch();

/// Base URL of the public OpenAI API: the legacy "model_base_url" seed and the
/// first provider's fallback when that setting cannot be read.
inline constexpr std::string_view kDefaultModelBaseUrl = "https://api.openai.com/v1";

}  // namespace db::schema
