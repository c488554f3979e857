// One name per agent on every page. The program's agent list shows a default
// agent that nobody edited in the interface language, while its stored row,
// and every record that copies the stored name (conversations, tasks, usage
// statistics), keeps the language it was first written in. Pages therefore
// take the name from the agent list and fall back to the copied one only for
// an agent the list does not hold (a deleted one).

import { getLanguage } from '../i18n';
import { asRecords, text } from './records';
import { shownData, useCommand, type CommandResult } from './useCommand';

/** The agent list, read again whenever the interface language changes. */
export function useAgentList(): CommandResult<unknown> {
  return useCommand<unknown>('list_agents', {}, getLanguage());
}

/** Agent id to the name the agent list gives. */
export function agentNames(list: unknown): Map<string, string> {
  const names = new Map<string, string>();
  for (const record of asRecords(list)) {
    const id = text(record, 'id');
    if (id !== '') names.set(id, text(record, 'name'));
  }
  return names;
}

/** The name to show for `id`: the agent list's, else the name the record copied. */
export function shownAgentName(names: Map<string, string>, id: string | null | undefined, copied: string): string {
  const listed = id ? names.get(id) : undefined;
  return listed !== undefined && listed !== '' ? listed : copied;
}

/** The names of the agent list a command state holds (empty while it is unknown). */
export function agentNamesOf(result: CommandResult<unknown>): Map<string, string> {
  return agentNames(shownData(result.state) ?? []);
}

/**
 * The agent that answers where none was chosen and the program takes the
 * first agent created (scheduled tasks). Agents created in the same
 * millisecond (the four default ones) keep the list's order, which is the
 * order they were written in as long as none of them was edited since.
 */
export function firstCreatedAgent(list: unknown): { id: string; name: string } | null {
  let best: { id: string; name: string; createdAt: number } | null = null;
  for (const record of asRecords(list)) {
    const id = text(record, 'id');
    const createdAt = typeof record.createdAt === 'number' ? record.createdAt : Number.POSITIVE_INFINITY;
    if (id !== '' && (best === null || createdAt < best.createdAt)) best = { id, name: text(record, 'name'), createdAt };
  }
  return best === null ? null : { id: best.id, name: best.name };
}

/**
 * The agent that answers where none was chosen and the program takes the
 * agent changed most recently (channels): the head of the agent list, which
 * is ordered that way.
 */
export function latestChangedAgent(list: unknown): { id: string; name: string } | null {
  const [head] = asRecords(list).filter((record) => text(record, 'id') !== '');
  return head ? { id: text(head, 'id'), name: text(head, 'name') } : null;
}
