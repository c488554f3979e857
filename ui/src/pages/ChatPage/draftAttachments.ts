// The composer's draft attachments as data: reading the drafts the program
// stored for a pick, keeping the list in pick order without repeats, and the
// size shown on each chip.

import { asRecords, num, text, type JsonRecord } from '../../lib/records';

/** Files one message may carry; the program refuses a larger pick or send. */
export const MAX_DRAFTS = 5;

export interface DraftView {
  id: string;
  fileName: string;
  sizeBytes: number | null;
  /** "parsed", "parsed_truncated" or "unsupported". */
  status: string;
  /** Why the text could not be read, for an unsupported file. */
  error: string;
}

/** Drafts from a pick's answer; records without an id are skipped. */
export function readDrafts(value: unknown): DraftView[] {
  return asRecords(value)
    .filter((record: JsonRecord) => text(record, 'id') !== '')
    .map((record) => ({
      id: text(record, 'id'),
      fileName: text(record, 'fileName') || text(record, 'id'),
      sizeBytes: num(record, 'sizeBytes'),
      status: text(record, 'status'),
      error: text(record, 'error'),
    }));
}

/** The shown drafts followed by newly picked ones; an id already shown is not added twice. */
export function appendDrafts(shown: DraftView[], picked: DraftView[]): DraftView[] {
  const seen = new Set(shown.map((draft) => draft.id));
  return [...shown, ...picked.filter((draft) => !seen.has(draft.id))];
}

/** A short size: bytes below 1 KB, then KB and MB with one decimal under ten. */
export function formatSize(bytes: number | null): string {
  if (bytes === null || bytes < 0) return '';
  if (bytes < 1024) return `${bytes} B`;
  let value = bytes / 1024;
  let unit = 'KB';
  if (value >= 1024) {
    value /= 1024;
    unit = 'MB';
  }
  return `${value >= 10 ? Math.round(value) : value.toFixed(1)} ${unit}`;
}
