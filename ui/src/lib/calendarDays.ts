// Calendar days as the date fields show and pick them, in the interface
// language. A day travels as "YYYY-MM-DD" (what the program and the native
// date control use); it is shown as the language writes a date
// (2024/05/01 in Chinese, 05/01/2024 in English), and the month a field
// opens on is laid out from the language's first day of the week.

import type { Language } from '../i18n';

export interface Day {
  year: number;
  month: number; // 1-12
  day: number;
}

const pad = (n: number, width = 2) => String(n).padStart(width, '0');

function tagOf(language: Language): string {
  return language === 'zh' ? 'zh-CN' : 'en';
}

/** "YYYY-MM-DD" of a day. */
export function dayText({ year, month, day }: Day): string {
  return `${pad(year, 4)}-${pad(month)}-${pad(day)}`;
}

/** The day a "YYYY-MM-DD" text names, or null when it names none (2024-02-30 included). */
export function parseDay(text: string): Day | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text.trim());
  if (!match) return null;
  const [year, month, day] = [Number(match[1]), Number(match[2]), Number(match[3])];
  const date = new Date(year, month - 1, day);
  if (date.getFullYear() !== year || date.getMonth() !== month - 1 || date.getDate() !== day) return null;
  return { year, month, day };
}

/** The local day of a Date. */
export function dayOf(date: Date): Day {
  return { year: date.getFullYear(), month: date.getMonth() + 1, day: date.getDate() };
}

/** The day `count` days after `day` (before, for a negative count). */
export function addDays(day: Day, count: number): Day {
  return dayOf(new Date(day.year, day.month - 1, day.day + count));
}

/** The same day of the month `count` months on, kept within that month (Jan 31 + 1 month is Feb 28 or 29). */
export function addMonths(day: Day, count: number): Day {
  const first = new Date(day.year, day.month - 1 + count, 1);
  const last = new Date(first.getFullYear(), first.getMonth() + 1, 0).getDate();
  return { year: first.getFullYear(), month: first.getMonth() + 1, day: Math.min(day.day, last) };
}

const shortFormats = new Map<Language, Intl.DateTimeFormat>();

/** A day as the language writes it in short: "2024/05/01", "05/01/2024"; "" for a text that names no day. */
export function formatDay(text: string, language: Language): string {
  const day = parseDay(text);
  if (!day) return '';
  let format = shortFormats.get(language);
  if (!format) {
    format = new Intl.DateTimeFormat(tagOf(language), { year: 'numeric', month: '2-digit', day: '2-digit' });
    shortFormats.set(language, format);
  }
  return format.format(new Date(day.year, day.month - 1, day.day));
}

/** The month's name with its year: "2024年5月", "May 2024". */
export function monthTitle(year: number, month: number, language: Language): string {
  return new Intl.DateTimeFormat(tagOf(language), { year: 'numeric', month: 'long' }).format(new Date(year, month - 1, 1));
}

/** The first day of the week, 0 for Sunday: Monday in Chinese, Sunday in English. */
export function firstWeekday(language: Language): number {
  return language === 'zh' ? 1 : 0;
}

/** The seven weekday headings from the first day of the week: "一 … 日", "Su … Sa". */
export function weekdayNames(language: Language): string[] {
  const format = new Intl.DateTimeFormat(tagOf(language), { weekday: language === 'zh' ? 'narrow' : 'short' });
  const first = firstWeekday(language);
  // 2023-01-01 was a Sunday.
  return Array.from({ length: 7 }, (_, i) => {
    const name = format.format(new Date(2023, 0, 1 + ((first + i) % 7)));
    return language === 'zh' ? name : name.slice(0, 2);
  });
}

/**
 * The six weeks a month is shown in: from the first day of the week on or
 * before the 1st, 42 days, each marked whether it belongs to the month.
 */
export function monthGrid(year: number, month: number, language: Language): Array<{ day: Day; inMonth: boolean }> {
  const first = new Date(year, month - 1, 1);
  const lead = (first.getDay() - firstWeekday(language) + 7) % 7;
  const start: Day = { year, month, day: 1 - lead };
  return Array.from({ length: 42 }, (_, i) => {
    const day = addDays(start, i);
    return { day, inMonth: day.month === month && day.year === year };
  });
}
