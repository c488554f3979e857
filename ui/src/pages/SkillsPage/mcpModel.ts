// The MCP servers as the Skills page reads and edits them: the program's
// answers read defensively, the editor's draft, and the form sent back.

import { asRecords, bool, num, text, type JsonRecord } from '../../lib/records';

export const PERMISSION_LEVELS = ['safe', 'read_only', 'workspace_write', 'network', 'dangerous'] as const;
export type PermissionLevel = (typeof PERMISSION_LEVELS)[number];

export interface McpServerView {
  id: string;
  name: string;
  enabled: boolean;
  command: string;
  argsJson: string;
  /** Secret values come masked; sent back unchanged, they keep the stored secret. */
  envJson: string;
  url: string | null;
  permissionLevel: string;
  source: string;
  builtinKey: string | null;
}

export interface McpToolView {
  name: string;
  description: string;
  /** The schema as JSON text. */
  inputSchema: string;
  skillId: string | null;
  skillName: string | null;
  enabled: boolean | null;
}

export interface McpTestView {
  ok: boolean;
  message: string;
  toolCount: number;
  tools: McpToolView[];
}

export interface BuiltinServerView {
  key: string;
  name: string;
  description: string;
  command: string;
  argsJson: string;
  permissionLevel: string;
  server: McpServerView | null;
}

export interface McpServerDraft {
  name: string;
  command: string;
  argsJson: string;
  envJson: string;
  url: string;
  permissionLevel: string;
  enabled: boolean;
}

function optionalText(record: JsonRecord, key: string): string | null {
  const value = record[key];
  return typeof value === 'string' ? value : null;
}

function rawText(record: JsonRecord, key: string, fallback: string): string {
  const value = record[key];
  return typeof value === 'string' ? value : fallback;
}

export function readServer(record: JsonRecord): McpServerView {
  return {
    id: text(record, 'id'),
    name: text(record, 'name'),
    enabled: bool(record, 'enabled') ?? false,
    command: text(record, 'command'),
    argsJson: rawText(record, 'argsJson', '[]'),
    envJson: rawText(record, 'envJson', '{}'),
    url: optionalText(record, 'url'),
    permissionLevel: text(record, 'permissionLevel') || 'safe',
    source: text(record, 'source') || 'custom',
    builtinKey: optionalText(record, 'builtinKey'),
  };
}

export function readServers(data: unknown): McpServerView[] {
  return asRecords(data).map(readServer).filter((server) => server.id !== '');
}

export function readTools(data: unknown): McpToolView[] {
  return asRecords(data).map((record) => ({
    name: rawText(record, 'name', ''),
    description: rawText(record, 'description', ''),
    inputSchema: rawText(record, 'inputSchema', '{}'),
    skillId: optionalText(record, 'skillId'),
    skillName: optionalText(record, 'skillName'),
    enabled: bool(record, 'enabled'),
  }));
}

export function readTestResult(data: unknown): McpTestView {
  const record = data && typeof data === 'object' ? (data as JsonRecord) : {};
  const tools = readTools(record.tools);
  return {
    ok: bool(record, 'ok') ?? false,
    message: rawText(record, 'message', ''),
    toolCount: num(record, 'toolCount') ?? tools.length,
    tools,
  };
}

export function readBuiltins(data: unknown): BuiltinServerView[] {
  return asRecords(data).map((record) => {
    const server = record.server && typeof record.server === 'object' ? readServer(record.server as JsonRecord) : null;
    return {
      key: text(record, 'key'),
      name: text(record, 'name'),
      description: text(record, 'description'),
      command: text(record, 'command'),
      argsJson: rawText(record, 'argsJson', '[]'),
      permissionLevel: text(record, 'permissionLevel') || 'safe',
      server: server && server.id !== '' ? server : null,
    };
  });
}

/** The program and its arguments as one line, quoting arguments with blanks. */
export function commandLine(command: string, argsJson: string): string {
  let args: unknown = [];
  try {
    args = JSON.parse(argsJson);
  } catch {
    return `${command} ${argsJson}`.trim();
  }
  const parts = Array.isArray(args) ? args.map((arg) => (typeof arg === 'string' ? arg : JSON.stringify(arg))) : [];
  return [command, ...parts.map((part) => (/\s/.test(part) || part === '' ? JSON.stringify(part) : part))].join(' ');
}

export function newDraft(): McpServerDraft {
  return { name: '', command: '', argsJson: '[]', envJson: '{}', url: '', permissionLevel: 'safe', enabled: true };
}

export function draftOf(server: McpServerView): McpServerDraft {
  return {
    name: server.name,
    command: server.command,
    argsJson: server.argsJson,
    envJson: server.envJson,
    url: server.url ?? '',
    permissionLevel: server.permissionLevel,
    enabled: server.enabled,
  };
}

export type JsonTextProblem = 'invalid' | 'notArray' | 'notObject' | null;

/** What is wrong with a JSON text field, before the program is asked. Blank is fine. */
export function jsonTextProblem(value: string, expected: 'array' | 'object'): JsonTextProblem {
  if (value.trim() === '') return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(value);
  } catch {
    return 'invalid';
  }
  if (expected === 'array') return Array.isArray(parsed) ? null : 'notArray';
  return parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed) ? null : 'notObject';
}

/**
 * The McpServerInput the program reads. A blank address is no address; the
 * transport is the only one there is.
 */
export function serverInput(draft: McpServerDraft): JsonRecord {
  return {
    name: draft.name,
    enabled: draft.enabled,
    transport: 'stdio',
    command: draft.command,
    argsJson: draft.argsJson,
    envJson: draft.envJson,
    url: draft.url.trim() === '' ? null : draft.url,
    permissionLevel: draft.permissionLevel,
  };
}

/** Whether the draft can be sent: the program checks it again and has the last word. */
export function draftReady(draft: McpServerDraft): boolean {
  return (
    draft.name.trim() !== '' &&
    draft.command.trim() !== '' &&
    jsonTextProblem(draft.argsJson, 'array') === null &&
    jsonTextProblem(draft.envJson, 'object') === null
  );
}
