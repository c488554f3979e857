// Which outside knowledge an agent draws on. The program links an agent to
// outside sources; an MCP knowledge tool reaches an agent the same way, as a
// source of type "mcp" that names the tool. The editor shows the HTTP
// services and the MCP tools as two choices and, on save, turns the chosen
// tools back into sources, making one for a tool that has none yet.

import { asRecords, bool, text, type JsonRecord } from '../../lib/records';

export interface LinkableSource {
  id: string;
  name: string;
  sourceType: string;
  enabled: boolean;
  retrievalMode: string;
  /** For an MCP source: the skill id of its tool ("" when it names none). */
  skillId: string;
}

export interface KnowledgeTool {
  skillId: string;
  toolName: string;
  serverName: string;
  serverEnabled: boolean;
  skillEnabled: boolean;
  description: string;
}

function skillIdOf(configJson: unknown): string {
  if (typeof configJson !== 'string') return '';
  try {
    const config: unknown = JSON.parse(configJson);
    if (config && typeof config === 'object' && !Array.isArray(config)) {
      const value = (config as JsonRecord).skillId;
      return typeof value === 'string' ? value.trim() : '';
    }
  } catch {
    // a configuration that does not parse names no tool
  }
  return '';
}

export function readLinkableSources(value: unknown): LinkableSource[] {
  return asRecords(value)
    .filter((record) => text(record, 'id') !== '')
    .map((record) => ({
      id: text(record, 'id'),
      name: text(record, 'name') || text(record, 'id'),
      sourceType: text(record, 'sourceType'),
      enabled: bool(record, 'enabled') ?? false,
      retrievalMode: text(record, 'retrievalMode'),
      skillId: skillIdOf(record.configJson),
    }));
}

export function readKnowledgeTools(value: unknown): KnowledgeTool[] {
  return asRecords(value)
    .filter((record) => text(record, 'skillId') !== '')
    .map((record) => ({
      skillId: text(record, 'skillId'),
      toolName: text(record, 'toolName', 'skillName', 'skillId'),
      serverName: text(record, 'serverName'),
      serverEnabled: bool(record, 'serverEnabled') ?? false,
      skillEnabled: bool(record, 'skillEnabled') ?? false,
      description: text(record, 'description'),
    }));
}

export function readIds(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((id): id is string => typeof id === 'string') : [];
}

/** One line of the tool choice: a tool on offer, a source that names one, or both. */
export interface ToolRow {
  /** The tool's skill id, or "source:<id>" for an MCP source that names no tool. */
  key: string;
  tool: KnowledgeTool | null;
  /** The MCP sources that stand for this tool, first listed first. */
  sources: LinkableSource[];
}

/** Every tool on offer, then MCP sources whose tool is not (or no longer) on offer. */
export function toolRows(tools: KnowledgeTool[], sources: LinkableSource[]): ToolRow[] {
  const rows: ToolRow[] = tools.map((tool) => ({ key: tool.skillId, tool, sources: [] }));
  const byKey = new Map(rows.map((row) => [row.key, row]));
  for (const source of sources) {
    if (source.sourceType !== 'mcp') continue;
    const key = source.skillId || `source:${source.id}`;
    let row = byKey.get(key);
    if (!row) {
      row = { key, tool: null, sources: [] };
      byKey.set(key, row);
      rows.push(row);
    }
    row.sources.push(source);
  }
  return rows;
}

/** What the editor shows as chosen for the links an agent has. */
export interface LinkChoice {
  /** HTTP (and other non-MCP) sources, by id. */
  sourceIds: string[];
  /** Tool rows, by key. */
  toolKeys: string[];
}

export function choiceOf(linkedIds: readonly string[], sources: LinkableSource[], rows: ToolRow[]): LinkChoice {
  const linked = new Set(linkedIds);
  return {
    sourceIds: sources.filter((source) => source.sourceType !== 'mcp' && linked.has(source.id)).map((source) => source.id),
    toolKeys: rows.filter((row) => row.sources.some((source) => linked.has(source.id))).map((row) => row.key),
  };
}

export interface LinkPlan {
  /** Sources to link that exist already. */
  ids: string[];
  /** Tools without a source: each needs one made before the links are saved. */
  create: KnowledgeTool[];
}

/**
 * The sources to link for a choice. A chosen tool keeps the source the agent
 * already had for it; otherwise it takes an existing source of that tool,
 * and only a tool without any gets a new one.
 */
export function planLinks(choice: LinkChoice, linkedIds: readonly string[], rows: ToolRow[]): LinkPlan {
  const linked = new Set(linkedIds);
  const ids = [...choice.sourceIds];
  const create: KnowledgeTool[] = [];
  for (const key of choice.toolKeys) {
    const row = rows.find((candidate) => candidate.key === key);
    if (!row) continue;
    const source = row.sources.find((candidate) => linked.has(candidate.id)) ?? row.sources[0];
    if (source) ids.push(source.id);
    else if (row.tool) create.push(row.tool);
  }
  return { ids, create };
}

/** The "input" of create_knowledge_source for a tool an agent is given. */
export function toolSourceInput(tool: KnowledgeTool): Record<string, unknown> {
  return {
    name: tool.serverName ? `${tool.serverName} · ${tool.toolName}` : tool.toolName,
    description: tool.description,
    sourceType: 'mcp',
    enabled: true,
    // The tool is called by the model when it needs it, not before every reply.
    retrievalMode: 'tool_only',
    configJson: JSON.stringify({ skillId: tool.skillId }),
    timeoutMs: 5000,
    topK: 6,
  };
}

/** True when two id lists hold the same ids, whatever their order. */
export function sameSet(a: readonly string[], b: readonly string[]): boolean {
  const left = new Set(a);
  const right = new Set(b);
  return left.size === right.size && [...left].every((id) => right.has(id));
}
