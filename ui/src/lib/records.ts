// Reading the program's JSON answers defensively: a page shows what is there
// and never breaks on a field it does not know.

export type JsonRecord = Record<string, unknown>;

export function asRecords(value: unknown): JsonRecord[] {
  return Array.isArray(value) ? value.filter((item): item is JsonRecord => !!item && typeof item === 'object') : [];
}

/** The first of `keys` that holds a non-empty string. */
export function text(record: JsonRecord, ...keys: string[]): string {
  for (const key of keys) {
    const value = record[key];
    if (typeof value === 'string' && value.trim() !== '') return value;
  }
  return '';
}

export function num(record: JsonRecord, key: string): number | null {
  const value = record[key];
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

export function bool(record: JsonRecord, key: string): boolean | null {
  const value = record[key];
  return typeof value === 'boolean' ? value : null;
}

/** A date and time in the interface language, or "" for a missing time. */
// Making a formatter costs the engine far more than using one (a long list
// of messages formats a time for each), so one is kept per language.
const timeFormats = new Map<string, Intl.DateTimeFormat>();
const numberFormats = new Map<string, Intl.NumberFormat>();

function tagOf(language: 'zh' | 'en'): string {
  return language === 'zh' ? 'zh-CN' : 'en';
}

export function formatTime(ms: number | null, language: 'zh' | 'en'): string {
  if (ms === null || ms <= 0) return '';
  const tag = tagOf(language);
  let format = timeFormats.get(tag);
  if (!format) {
    format = new Intl.DateTimeFormat(tag, { dateStyle: 'medium', timeStyle: 'short' });
    timeFormats.set(tag, format);
  }
  return format.format(new Date(ms));
}

export function formatNumber(value: number, language: 'zh' | 'en'): string {
  const tag = tagOf(language);
  let format = numberFormats.get(tag);
  if (!format) {
    format = new Intl.NumberFormat(tag);
    numberFormats.set(tag, format);
  }
  return format.format(value);
}
