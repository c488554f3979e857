// The agents page as data: agent records and their capability flags read from
// the program's answers, the editor's draft, and what a save sends.

import { asRecords, num, text, type JsonRecord } from '../../lib/records';

export const CAPABILITY_KEYS = [
  'deepThinking',
  'knowledge',
  'memory',
  'safeSkills',
  'dangerousSkills',
  'network',
  'workspaceWrite',
  'shell',
  'contextCompression',
  'browser',
] as const;

export type CapabilityKey = (typeof CAPABILITY_KEYS)[number];
export type Capabilities = Record<CapabilityKey, boolean>;

export const DEFAULT_CAPABILITIES: Readonly<Capabilities> = {
  deepThinking: true,
  knowledge: true,
  memory: true,
  safeSkills: true,
  dangerousSkills: false,
  network: true,
  workspaceWrite: false,
  shell: false,
  contextCompression: true,
  browser: false,
};

/**
 * Flags from stored text, read as the program reads them: members of an
 * object replace the defaults, an unnamed workspaceWrite or shell follows a
 * true dangerousSkills, and any flag that is not a boolean makes the whole
 * text count as the defaults.
 */
export function parseCapabilities(stored: string): Capabilities {
  let parsed: unknown;
  try {
    parsed = JSON.parse(stored);
  } catch {
    return { ...DEFAULT_CAPABILITIES };
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return { ...DEFAULT_CAPABILITIES };
  const object = parsed as Record<string, unknown>;
  const merged: Record<string, unknown> = { ...DEFAULT_CAPABILITIES, ...object };
  if (object.dangerousSkills === true) {
    if (!('workspaceWrite' in object)) merged.workspaceWrite = true;
    if (!('shell' in object)) merged.shell = true;
  }
  if (CAPABILITY_KEYS.some((key) => typeof merged[key] !== 'boolean')) return { ...DEFAULT_CAPABILITIES };
  const flags = { ...DEFAULT_CAPABILITIES };
  for (const key of CAPABILITY_KEYS) flags[key] = merged[key] as boolean;
  return flags;
}

/** The ten flags as compact JSON in their fixed order. */
export function capabilitiesText(flags: Capabilities): string {
  return `{${CAPABILITY_KEYS.map((key) => `"${key}":${flags[key] ? 'true' : 'false'}`).join(',')}}`;
}

export interface AgentView {
  id: string;
  name: string;
  description: string;
  systemPrompt: string;
  defaultModel: string;
  capabilities: Capabilities;
  updatedAt: number;
}

/** Agent records in list order; records without an id are skipped. */
export function readAgents(value: unknown): AgentView[] {
  return asRecords(value)
    .filter((record) => text(record, 'id') !== '')
    .map((record) => ({
      id: text(record, 'id'),
      name: rawText(record, 'name'),
      description: rawText(record, 'description'),
      systemPrompt: rawText(record, 'systemPrompt'),
      defaultModel: rawText(record, 'defaultModel'),
      capabilities: parseCapabilities(rawText(record, 'capabilitiesJson')),
      updatedAt: num(record, 'updatedAt') ?? 0,
    }));
}

/** A string field as sent, blanks included ("" when absent). */
function rawText(record: JsonRecord, key: string): string {
  const value = record[key];
  return typeof value === 'string' ? value : '';
}

export interface ProviderChoice {
  id: string;
  name: string;
  model: string;
  isDefault: boolean;
}

export function readProviders(value: unknown): ProviderChoice[] {
  return asRecords(value)
    .filter((record) => text(record, 'id') !== '')
    .map((record) => ({
      id: text(record, 'id'),
      name: text(record, 'name') || text(record, 'id'),
      model: rawText(record, 'model'),
      isDefault: record.isDefault === true,
    }));
}

export interface KnowledgeBaseChoice {
  id: string;
  name: string;
}

export function readKnowledgeBases(value: unknown): KnowledgeBaseChoice[] {
  return asRecords(value)
    .filter((record) => text(record, 'id') !== '')
    .map((record) => ({ id: text(record, 'id'), name: text(record, 'name') || text(record, 'id') }));
}

/** The editor's fields: an existing agent (id set) or a new one. */
export interface AgentDraft {
  id: string | null;
  name: string;
  description: string;
  systemPrompt: string;
  defaultModel: string;
  capabilities: Capabilities;
  knowledgeBaseIds: string[];
}

export const DEFAULT_KNOWLEDGE_BASE = 'kb_default';

export function newDraft(bases: KnowledgeBaseChoice[]): AgentDraft {
  return {
    id: null,
    name: '',
    description: '',
    systemPrompt: '',
    defaultModel: '',
    capabilities: { ...DEFAULT_CAPABILITIES },
    // Knowledge search is on by default; give it the shared base to search.
    knowledgeBaseIds: bases.some((base) => base.id === DEFAULT_KNOWLEDGE_BASE) ? [DEFAULT_KNOWLEDGE_BASE] : [],
  };
}

export function draftOf(agent: AgentView, knowledgeBaseIds: string[]): AgentDraft {
  return {
    id: agent.id,
    name: agent.name,
    description: agent.description,
    systemPrompt: agent.systemPrompt,
    defaultModel: agent.defaultModel,
    capabilities: { ...agent.capabilities },
    knowledgeBaseIds: [...knowledgeBaseIds],
  };
}

/** The "input" object of create_agent and update_agent. */
export function agentInput(draft: AgentDraft): Record<string, string> {
  return {
    name: draft.name,
    description: draft.description,
    systemPrompt: draft.systemPrompt,
    defaultModel: draft.defaultModel,
    capabilitiesJson: capabilitiesText(draft.capabilities),
  };
}

export type PromptMode = 'generate' | 'improve';

/** The "input" object of generate_agent_system_prompt. */
export function promptInput(draft: AgentDraft, instruction: string, mode: PromptMode): Record<string, string> {
  return {
    name: draft.name,
    description: draft.description,
    currentSystemPrompt: draft.systemPrompt,
    defaultModel: draft.defaultModel,
    customInstruction: instruction,
    mode,
  };
}

/** True when two id lists hold the same ids, whatever their order. */
export function sameIds(a: readonly string[], b: readonly string[]): boolean {
  if (a.length !== b.length) return false;
  const set = new Set(a);
  return b.every((id) => set.has(id));
}

/** The default-model value the seeded agents carry: it names no provider, so the active one answers. */
export const SEEDED_DEFAULT_MODEL = 'openai-compatible';

/**
 * Which provider answers for a default-model value, for the editor's picker:
 * empty and the seeded value are the active provider (the stored value stays
 * until another choice is made); any other value that names no provider is
 * kept as it is and the active provider answers too.
 */
export function modelChoice(value: string, providers: ProviderChoice[]): 'active' | 'provider' | 'unknown' {
  if (value.trim() === '' || value === SEEDED_DEFAULT_MODEL) return 'active';
  return providers.some((provider) => provider.id === value) ? 'provider' : 'unknown';
}

/** The agent to show after the list changed: the chosen one while it exists, else the first. */
export function pickAgent(chosen: string | null, agents: AgentView[]): string | null {
  if (chosen !== null && agents.some((agent) => agent.id === chosen)) return chosen;
  return agents[0]?.id ?? null;
}
