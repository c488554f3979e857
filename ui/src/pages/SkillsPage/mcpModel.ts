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
  /** Why the latest start of the server failed (a test or a tool call), while its command line is unchanged. */
  lastStartFailure: string | null;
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
  /** The arguments as the field shows them (see `argumentsText`). */
  args: string;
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
    lastStartFailure: optionalText(record, 'lastStartFailure'),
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

/** One argument as the arguments field writes it: in double quotes when it has blanks, quotes or backslashes, or is empty. */
function quoteArgument(argument: string, first: boolean): string {
  // A bare first argument starting with "[" would be read back as a JSON list.
  if (argument !== '' && !/[\s"'\\]/.test(argument) && !(first && argument.startsWith('['))) return argument;
  return `"${argument.replace(/[\\"]/g, (c) => `\\${c}`)}"`;
}

/** The program and its arguments as one line, quoted as the arguments field writes them. */
export function commandLine(command: string, argsJson: string): string {
  const shown = argumentsText(argsJson);
  return shown === '' ? command : `${command} ${shown}`;
}

export type ArgumentsProblem = 'invalid' | 'unclosedQuote' | null;

/**
 * The arguments field as text: the stored JSON list written as a command
 * line would write it (what users know from the terminal), or the JSON text
 * itself when it holds anything but texts.
 */
export function argumentsText(argsJson: string): string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(argsJson);
  } catch {
    return argsJson;
  }
  if (!Array.isArray(parsed)) return argsJson;
  if (!parsed.every((arg) => typeof arg === 'string')) return argsJson;
  return (parsed as string[]).map((arg, index) => quoteArgument(arg, index === 0)).join(' ');
}

/**
 * The arguments a text gives: a JSON list as written, otherwise the text cut
 * at blanks as a shell cuts it (double quotes with backslash escapes, single
 * quotes as written, a backslash before any other character), so a plain
 * "/path/server.py --port 8080" is three arguments. The program starts the
 * server without a shell: nothing else (variables, globs) is expanded.
 */
export function parseArguments(value: string): { args: unknown[] } | { problem: Exclude<ArgumentsProblem, null> } {
  const trimmed = value.trim();
  if (trimmed === '') return { args: [] };
  if (trimmed.startsWith('[')) {
    try {
      // Text that starts with "[" parses as a list or not at all.
      return { args: JSON.parse(trimmed) as unknown[] };
    } catch {
      return { problem: 'invalid' };
    }
  }
  const args: string[] = [];
  let current = '';
  let started = false;
  let quote: '"' | "'" | null = null;
  for (let i = 0; i < trimmed.length; i++) {
    const c = trimmed[i];
    if (quote === "'") {
      if (c === "'") quote = null;
      else current += c;
    } else if (quote === '"') {
      if (c === '"') quote = null;
      else if (c === '\\' && (trimmed[i + 1] === '"' || trimmed[i + 1] === '\\')) current += trimmed[++i];
      else current += c;
    } else if (/\s/.test(c)) {
      if (started) args.push(current);
      current = '';
      started = false;
    } else {
      started = true;
      if (c === '"' || c === "'") quote = c;
      else if (c === '\\' && i + 1 < trimmed.length) current += trimmed[++i];
      else current += c;
    }
  }
  if (quote !== null) return { problem: 'unclosedQuote' };
  if (started) args.push(current);
  return { args };
}

/** What is wrong with the arguments field, before the program is asked; null when it reads. */
export function argumentsProblem(value: string): ArgumentsProblem {
  const parsed = parseArguments(value);
  return 'problem' in parsed ? parsed.problem : null;
}

export function newDraft(): McpServerDraft {
  return { name: '', command: '', args: '', envJson: '{}', url: '', permissionLevel: 'safe', enabled: true };
}

export function draftOf(server: McpServerView): McpServerDraft {
  return {
    name: server.name,
    command: server.command,
    args: argumentsText(server.argsJson),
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
  const parsed = parseArguments(draft.args);
  return {
    name: draft.name,
    enabled: draft.enabled,
    transport: 'stdio',
    command: draft.command,
    // An unreadable field goes as written, for the program's own refusal.
    argsJson: 'args' in parsed ? JSON.stringify(parsed.args) : draft.args,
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
    argumentsProblem(draft.args) === null &&
    jsonTextProblem(draft.envJson, 'object') === null
  );
}
