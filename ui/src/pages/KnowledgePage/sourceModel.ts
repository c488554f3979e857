// Outside knowledge sources as the page lists and edits them. A source is an
// HTTP service that speaks one of three dialects, or an MCP tool reached as a
// skill; its settings travel as one JSON configuration text. The program
// never answers a source's API key: a key typed here goes into the
// configuration once and is kept by the program until another one replaces it.

import { asRecords, bool, num, text, type JsonRecord } from '../../lib/records';
import { readItems, type ItemView } from './itemModel';

export const SOURCE_TYPES = ['http', 'mcp'] as const;
export type SourceType = (typeof SOURCE_TYPES)[number];

export const RETRIEVAL_MODES = ['auto', 'tool_only', 'manual_sync', 'disabled'] as const;
export type RetrievalMode = (typeof RETRIEVAL_MODES)[number];

export const ADAPTERS = ['standard', 'dify', 'fastgpt'] as const;
export type Adapter = (typeof ADAPTERS)[number];

/** The bounds the program keeps a source to; the form refuses values outside them. */
export const TIMEOUT_RANGE = { min: 1000, max: 30000 } as const;
export const TOP_K_RANGE = { min: 1, max: 12 } as const;

export interface SourceView {
  id: string;
  name: string;
  description: string;
  sourceType: string;
  enabled: boolean;
  retrievalMode: string;
  /** The stored configuration, never holding the API key. */
  configJson: string;
  timeoutMs: number;
  topK: number;
}

function raw(record: JsonRecord, key: string): string {
  const value = record[key];
  return typeof value === 'string' ? value : '';
}

export function readSources(value: unknown): SourceView[] {
  return asRecords(value)
    .filter((record) => text(record, 'id') !== '')
    .map((record) => ({
      id: text(record, 'id'),
      name: raw(record, 'name'),
      description: raw(record, 'description'),
      sourceType: raw(record, 'sourceType'),
      enabled: bool(record, 'enabled') ?? false,
      retrievalMode: raw(record, 'retrievalMode'),
      configJson: raw(record, 'configJson') || '{}',
      timeoutMs: num(record, 'timeoutMs') ?? 5000,
      topK: num(record, 'topK') ?? 6,
    }));
}

/** A configuration text as an object; anything that is not a JSON object counts as empty. */
export function parseConfig(configJson: string): Record<string, unknown> {
  try {
    const parsed: unknown = JSON.parse(configJson);
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

/** The service address the program will call: "url" when present, else "endpoint". */
export function sourceUrl(config: Record<string, unknown>): string {
  const value = 'url' in config ? config.url : config.endpoint;
  return typeof value === 'string' ? value.trim() : '';
}

/** The dialect the program will speak: an exact known name, else "standard". */
export function sourceAdapter(config: Record<string, unknown>): Adapter {
  const value = typeof config.adapter === 'string' ? config.adapter.trim() : '';
  return (ADAPTERS as readonly string[]).includes(value) ? (value as Adapter) : 'standard';
}

/** The MCP tool (its skill id) an MCP source stands for; "" when it names none. */
export function sourceSkillId(config: Record<string, unknown>): string {
  return typeof config.skillId === 'string' ? config.skillId.trim() : '';
}

export interface SourceDraft {
  name: string;
  description: string;
  sourceType: SourceType;
  enabled: boolean;
  retrievalMode: RetrievalMode;
  url: string;
  adapter: Adapter;
  /** A new key to store; empty keeps the stored one. */
  apiKey: string;
  /** One "Name: value" per line. */
  headers: string;
  /** JSON text copied into every request; empty sends none. */
  filters: string;
  skillId: string;
  timeoutMs: string;
  topK: string;
  /** Configuration entries the form does not edit, sent back as they were. */
  rest: Record<string, unknown>;
  /** Where the address is stored: "url", or "endpoint" for a source that only has that. */
  urlKey: 'url' | 'endpoint';
}

export function newSourceDraft(): SourceDraft {
  return {
    name: '',
    description: '',
    sourceType: 'http',
    enabled: true,
    retrievalMode: 'auto',
    url: '',
    adapter: 'standard',
    apiKey: '',
    headers: '',
    filters: '',
    skillId: '',
    timeoutMs: '5000',
    topK: '6',
    rest: {},
    urlKey: 'url',
  };
}

const EDITED_KEYS = ['url', 'endpoint', 'adapter', 'headers', 'filters', 'skillId', 'apiKey'];

export function draftOfSource(source: SourceView): SourceDraft {
  const config = parseConfig(source.configJson);
  const urlKey = 'url' in config || !('endpoint' in config) ? 'url' : 'endpoint';
  const rest: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(config)) {
    if (!EDITED_KEYS.includes(key) || (key === 'endpoint' && urlKey === 'url')) rest[key] = value;
  }
  const headers = config.headers && typeof config.headers === 'object' && !Array.isArray(config.headers)
    ? Object.entries(config.headers as Record<string, unknown>)
        .filter((entry): entry is [string, string] => typeof entry[1] === 'string')
        .map(([name, value]) => `${name}: ${value}`)
        .join('\n')
    : '';
  return {
    name: source.name,
    description: source.description,
    sourceType: source.sourceType === 'mcp' ? 'mcp' : 'http',
    enabled: source.enabled,
    retrievalMode: (RETRIEVAL_MODES as readonly string[]).includes(source.retrievalMode)
      ? (source.retrievalMode as RetrievalMode)
      : 'auto',
    url: sourceUrl(config),
    adapter: sourceAdapter(config),
    apiKey: '',
    headers,
    filters: 'filters' in config ? JSON.stringify(config.filters, null, 2) : '',
    skillId: sourceSkillId(config),
    timeoutMs: String(source.timeoutMs),
    topK: String(source.topK),
    rest,
    urlKey,
  };
}

export type SourceProblem = 'name' | 'url' | 'urlScheme' | 'headers' | 'filters' | 'tool' | 'timeout' | 'topK';

/** Header lines as an object; null when a line is not "Name: value" with a usable name. */
export function parseHeaders(lines: string): Record<string, string> | null {
  const headers: Record<string, string> = {};
  for (const line of lines.split('\n')) {
    if (line.trim() === '') continue;
    const colon = line.indexOf(':');
    const name = colon < 0 ? '' : line.slice(0, colon).trim();
    // Only a token may name a header; anything else would fail every request.
    if (!/^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/.test(name)) return null;
    headers[name] = line.slice(colon + 1).trim();
  }
  return headers;
}

function wholeNumberIn(value: string, range: { min: number; max: number }): number | null {
  if (!/^\s*\d+\s*$/.test(value)) return null;
  const number = Number(value);
  return number >= range.min && number <= range.max ? number : null;
}

export interface SourceInput {
  name: string;
  description: string;
  sourceType: SourceType;
  enabled: boolean;
  retrievalMode: RetrievalMode;
  configJson: string;
  timeoutMs: number;
  topK: number;
}

/** The "input" of create_knowledge_source and update_knowledge_source, or the first problem of the form. */
export function sourceInput(draft: SourceDraft): { input: SourceInput } | { problem: SourceProblem } {
  if (draft.name.trim() === '') return { problem: 'name' };
  const config: Record<string, unknown> = { ...draft.rest };
  if (draft.sourceType === 'http') {
    const url = draft.url.trim();
    if (url === '') return { problem: 'url' };
    if (!/^https?:\/\/[^/\s]/i.test(url)) return { problem: 'urlScheme' };
    const headers = parseHeaders(draft.headers);
    if (headers === null) return { problem: 'headers' };
    config[draft.urlKey] = url;
    config.adapter = draft.adapter;
    if (Object.keys(headers).length > 0) config.headers = headers;
    if (draft.filters.trim() !== '') {
      try {
        config.filters = JSON.parse(draft.filters);
      } catch {
        return { problem: 'filters' };
      }
    }
    if (draft.apiKey.trim() !== '') config.apiKey = draft.apiKey.trim();
  } else {
    if (draft.skillId.trim() === '') return { problem: 'tool' };
    config.skillId = draft.skillId.trim();
  }
  const timeoutMs = wholeNumberIn(draft.timeoutMs, TIMEOUT_RANGE);
  if (timeoutMs === null) return { problem: 'timeout' };
  const topK = wholeNumberIn(draft.topK, TOP_K_RANGE);
  if (topK === null) return { problem: 'topK' };
  return {
    input: {
      name: draft.name,
      description: draft.description,
      sourceType: draft.sourceType,
      enabled: draft.enabled,
      retrievalMode: draft.retrievalMode,
      configJson: JSON.stringify(config),
      timeoutMs,
      topK,
    },
  };
}

/**
 * The input that changes only the enabled flag. The stored configuration
 * goes back as it is, without a key, so the program keeps the stored key.
 */
export function toggleInput(source: SourceView, enabled: boolean): Record<string, unknown> {
  return {
    name: source.name,
    description: source.description,
    sourceType: source.sourceType,
    enabled,
    retrievalMode: source.retrievalMode,
    configJson: source.configJson,
    timeoutMs: source.timeoutMs,
    topK: source.topK,
  };
}

export interface SourceTestView {
  ok: boolean;
  message: string;
  resultCount: number;
  samples: ItemView[];
}

export function readTestResult(value: unknown): SourceTestView {
  const record = (value && typeof value === 'object' ? value : {}) as JsonRecord;
  return {
    ok: bool(record, 'ok') ?? false,
    message: raw(record, 'message'),
    resultCount: num(record, 'resultCount') ?? 0,
    samples: readItems(record.samples),
  };
}

/** The MCP tools a source may stand for, as list_mcp_knowledge_tool_options answers them. */
export interface ToolOption {
  skillId: string;
  skillName: string;
  toolName: string;
  serverName: string;
  serverEnabled: boolean;
  skillEnabled: boolean;
  description: string;
}

export function readToolOptions(value: unknown): ToolOption[] {
  return asRecords(value)
    .filter((record) => text(record, 'skillId') !== '')
    .map((record) => ({
      skillId: text(record, 'skillId'),
      skillName: raw(record, 'skillName'),
      toolName: text(record, 'toolName', 'skillName'),
      serverName: raw(record, 'serverName'),
      serverEnabled: bool(record, 'serverEnabled') ?? false,
      skillEnabled: bool(record, 'skillEnabled') ?? false,
      description: raw(record, 'description'),
    }));
}

/** "server · tool", the way a tool is named wherever one is chosen. */
export function toolLabel(option: ToolOption): string {
  return option.serverName ? `${option.serverName} · ${option.toolName}` : option.toolName;
}
