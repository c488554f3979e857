// Knowledge items as the page lists and edits them. An item is one stored
// chunk: the ones typed in here, and the newest chunks of every document.
// Outside sources answer items too (a source test shows them), so the same
// reader serves both.

import { asRecords, num, text, type JsonRecord } from '../../lib/records';
import { cutText } from '../../lib/characters';

export interface ItemView {
  id: string;
  title: string;
  content: string;
  source: string;
  /** "local", or "<dialect>:<source name>" for an outside source's answer. */
  provider: string;
  score: number | null;
  sourceUrl: string;
  updatedAt: number | null;
}

function raw(record: JsonRecord, key: string): string {
  const value = record[key];
  return typeof value === 'string' ? value : '';
}

function readItem(record: JsonRecord): ItemView {
  return {
    id: raw(record, 'id'),
    title: raw(record, 'title'),
    content: raw(record, 'content'),
    source: raw(record, 'source'),
    provider: text(record, 'provider'),
    score: num(record, 'score'),
    sourceUrl: raw(record, 'sourceUrl'),
    updatedAt: num(record, 'updatedAt'),
  };
}

/**
 * How much of an item the list shows: its folded preview draws four lines,
 * and the engine lays out the whole text it is given, so an item of 30 MB
 * held the page's frames for seconds.
 */
export const PREVIEW_UNITS = 1000;

/** The beginning of `content` the list shows (never parting a character), "…" when there is more. */
export function itemPreview(content: string): string {
  return content.length <= PREVIEW_UNITS ? content : `${cutText(content, PREVIEW_UNITS)}…`;
}

/** Items in the program's order. Rows without content are left out: there is nothing to show. */
export function readItems(value: unknown): ItemView[] {
  return asRecords(value).map(readItem).filter((item) => item.content.trim() !== '' || item.title.trim() !== '');
}

/** One item as a create or an update answers it; null for anything else. */
export function readOneItem(value: unknown): ItemView | null {
  return readItems([value])[0] ?? null;
}

export type ItemOrigin =
  | { kind: 'local' }
  | { kind: 'outside'; dialect: string; name: string };

/** Where an item comes from, for its label: the local store or a named outside source. */
export function itemOrigin(provider: string): ItemOrigin {
  if (provider === '' || provider === 'local') return { kind: 'local' };
  const colon = provider.indexOf(':');
  if (colon < 0) return { kind: 'outside', dialect: '', name: provider };
  return { kind: 'outside', dialect: provider.slice(0, colon), name: provider.slice(colon + 1) };
}

export interface ItemDraft {
  title: string;
  content: string;
  source: string;
}

export const EMPTY_ITEM: Readonly<ItemDraft> = { title: '', content: '', source: '' };

export function draftOfItem(item: ItemView): ItemDraft {
  return { title: item.title, content: item.content, source: item.source };
}

/** What the program refuses: a blank title or text. The source may stay empty. */
export function itemProblem(draft: ItemDraft): 'required' | null {
  return draft.title.trim() === '' || draft.content.trim() === '' ? 'required' : null;
}

/** A score as a short figure ("0.82"); "" when the service gave none. */
export function scoreText(score: number | null): string {
  if (score === null) return '';
  return Number.isInteger(score) ? String(score) : score.toFixed(2);
}
