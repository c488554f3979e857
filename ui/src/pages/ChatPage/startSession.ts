// Which conversation the chat opens with. Within one run of the program it is
// the one the user had open last; at start, the program's stored last session
// (from the boot snapshot) when it names one, else this page's own record.
// The caller falls back to the newest conversation when the choice is gone.

import type { CommandName } from '../../commands';
import { asRecords, text } from '../../lib/records';
import type { AgentChoice } from './sessionModel';

const STORAGE_KEY = 'veltrin.lastSessionId';

let openedThisRun: string | null = null;

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

/** Remembers the conversation now open, for a return to the page and the next start. */
export function rememberOpenSession(id: string): void {
  if (id === openedThisRun) return;
  openedThisRun = id;
  try {
    storage()?.setItem(STORAGE_KEY, id);
  } catch {
    // Without storage the choice lasts for this run only.
  }
}

/** The stored last session of a boot snapshot, trimmed; null when it names none. */
export function snapshotLastSession(snapshot: unknown): string | null {
  if (!snapshot || typeof snapshot !== 'object') return null;
  const value = (snapshot as Record<string, unknown>).lastSessionId;
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : null;
}

/** The conversation to open first; never fails (null leaves the choice to the list). */
export async function startSession(call: (name: CommandName) => Promise<unknown>): Promise<string | null> {
  if (openedThisRun) return openedThisRun;
  let fromProgram: string | null = null;
  try {
    fromProgram = snapshotLastSession(await call('get_boot_snapshot'));
  } catch {
    // the page's own record decides
  }
  if (fromProgram) return fromProgram;
  try {
    return storage()?.getItem(STORAGE_KEY) || null;
  } catch {
    return null;
  }
}

export function resetStartSessionForTesting(): void {
  openedThisRun = null;
}

/**
 * The agent a new conversation starts with: the open conversation's, else the
 * agent marked default, else the first one; null when there is none to take.
 */
export function agentForNewSession(openAgentId: string | null, agentList: unknown, choices: AgentChoice[]): string | null {
  if (openAgentId && choices.some((agent) => agent.id === openAgentId)) return openAgentId;
  const marked = asRecords(agentList).find((record) => record.isDefault === true);
  if (marked && text(marked, 'id') !== '') return text(marked, 'id');
  return choices[0]?.id ?? null;
}
