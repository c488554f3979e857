// The session side of the chat page as data: reading session records and
// message run steps from the program's answers, and choosing which session
// stays open when the list changes.

import { shownAgentName } from '../../lib/agentNames';
import { asRecords, num, text, type JsonRecord } from '../../lib/records';
import { shownTitle } from './welcome';

export interface ChannelSource {
  channelName: string;
  senderName: string;
}

export interface SessionView {
  id: string;
  agentId: string;
  agentName: string;
  title: string;
  workspaceDir: string | null;
  updatedAt: number;
  channel: ChannelSource | null;
}

export interface AgentChoice {
  id: string;
  name: string;
}

function readChannel(value: unknown): ChannelSource | null {
  if (!value || typeof value !== 'object') return null;
  const record = value as JsonRecord;
  return {
    channelName: text(record, 'channelName', 'channelType'),
    senderName: text(record, 'senderName', 'senderId'),
  };
}

/** Session records in the order the program listed them (newest first); records without an id are skipped. */
export function readSessions(value: unknown): SessionView[] {
  return asRecords(value)
    .filter((record) => text(record, 'id') !== '')
    .map((record) => ({
      id: text(record, 'id'),
      agentId: text(record, 'agentId'),
      agentName: text(record, 'agentName'),
      title: text(record, 'title'),
      workspaceDir: text(record, 'workspaceDir') || null,
      updatedAt: num(record, 'updatedAt') ?? 0,
      channel: readChannel(record.channelSource),
    }));
}

/**
 * The sessions as the page shows them: the agent named as the agent list
 * names it (a default agent in the interface language; the name the session
 * copied when the list does not hold its agent), and the seeded welcome
 * title in the interface language.
 */
export function presentSessions(sessions: SessionView[], names: Map<string, string>): SessionView[] {
  return sessions.map((session) => ({
    ...session,
    agentName: shownAgentName(names, session.agentId, session.agentName),
    title: shownTitle(session.title),
  }));
}

/** The first line of a title: a title taken from a long first message keeps only its opening line in the list. */
export function titleLine(title: string): string {
  return title.trim().split(/\r?\n/, 1)[0]?.trim() ?? '';
}

/** Agents to start a conversation with: the agent list, or, when it cannot be read, the agents the sessions name. */
export function agentChoices(agents: unknown, sessions: SessionView[]): AgentChoice[] {
  const listed = asRecords(agents)
    .map((record) => ({ id: text(record, 'id'), name: text(record, 'name') }))
    .filter((agent) => agent.id !== '');
  if (listed.length > 0) return listed;
  const seen = new Map<string, AgentChoice>();
  for (const session of sessions) {
    if (session.agentId && !seen.has(session.agentId)) seen.set(session.agentId, { id: session.agentId, name: session.agentName });
  }
  return [...seen.values()];
}

/**
 * The session to show: the chosen one while the list holds it, otherwise the
 * one that took its place (the next in the list, else the one before), else
 * the newest. `previous` is the list in which the choice was made.
 */
export function openSession(chosen: string | null, previous: SessionView[], current: SessionView[]): string | null {
  if (current.length === 0) return null;
  if (chosen === null) return current[0].id;
  if (current.some((session) => session.id === chosen)) return chosen;
  const index = previous.findIndex((session) => session.id === chosen);
  if (index < 0) return current[0].id;
  const survivors = new Set(current.map((session) => session.id));
  for (let i = index + 1; i < previous.length; i++) if (survivors.has(previous[i].id)) return previous[i].id;
  for (let i = index - 1; i >= 0; i--) if (survivors.has(previous[i].id)) return previous[i].id;
  return current[0].id;
}

export type StepStatus = 'running' | 'done' | 'error' | 'cancelled' | 'other';

export interface RunStepView {
  label: string;
  detail: string;
  status: StepStatus;
  skillName: string;
  latencyMs: number | null;
  startedAt: number | null;
  finishedAt: number | null;
}

function stepStatus(value: string): StepStatus {
  return value === 'running' || value === 'done' || value === 'error' || value === 'cancelled' ? value : 'other';
}

export function readRunSteps(message: JsonRecord): RunStepView[] {
  return asRecords(message.runSteps).map((step) => ({
    label: text(step, 'label'),
    detail: text(step, 'detail'),
    status: stepStatus(text(step, 'status')),
    skillName: text(step, 'skillName'),
    latencyMs: num(step, 'latencyMs'),
    startedAt: num(step, 'startedAt'),
    finishedAt: num(step, 'finishedAt'),
  }));
}

/** How many steps a run had and how many of them failed. */
export function stepCounts(steps: RunStepView[]): { count: number; failed: number } {
  return { count: steps.length, failed: steps.filter((step) => step.status === 'error').length };
}

/** A duration for a step line: "850 ms", "1.5 s"; nothing for a missing or negative one. */
export function formatLatency(ms: number | null): string {
  if (ms === null || ms < 0) return '';
  if (ms < 1000) return `${Math.round(ms)} ms`;
  return `${(ms / 1000).toFixed(1)} s`;
}

/** How long a step took: its stored latency, else the span between its start and finish. */
export function stepDuration(step: Pick<RunStepView, 'latencyMs' | 'startedAt' | 'finishedAt'>): number | null {
  if (step.latencyMs !== null && step.latencyMs > 0) return step.latencyMs;
  if (step.startedAt !== null && step.finishedAt !== null && step.finishedAt > step.startedAt) return step.finishedAt - step.startedAt;
  return null;
}

/**
 * Whether an agent may use a workspace folder: its file tools only get one
 * with workspace writing or dangerous skills on. Null when the agent is not known.
 */
export function agentUsesWorkspace(agents: unknown, agentId: string): boolean | null {
  const agent = asRecords(agents).find((record) => text(record, 'id') === agentId);
  if (!agent) return null;
  try {
    const flags: unknown = JSON.parse(text(agent, 'capabilitiesJson') || '{}');
    if (!flags || typeof flags !== 'object') return false;
    const record = flags as Record<string, unknown>;
    return record.workspaceWrite === true || record.dangerousSkills === true;
  } catch {
    return null;
  }
}
