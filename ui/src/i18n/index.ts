// Interface texts in the current language. `t` reads the language that the frame
// set last; the frame re-renders the whole tree when it changes, so components
// may call `t` directly while rendering.

import { en, type MessageKey } from './en';
import { zh } from './zh';
import type { Language } from './language';

export type { MessageKey } from './en';
export type { Language, LanguageChoice } from './language';

const catalogues: Record<Language, Record<MessageKey, string>> = { en, zh };

let current: Language = 'en';

export function setLanguage(language: Language): void {
  current = language;
}

export function getLanguage(): Language {
  return current;
}

// Chinese texts have no number-dependent forms, so English rules serve both.
const plurals = new Intl.PluralRules('en');

/** The index just past the brace group that opens at `open`, or -1 when it is not closed. */
function closingBrace(text: string, open: number): number {
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    if (text[i] === '{') depth++;
    else if (text[i] === '}' && --depth === 0) return i + 1;
  }
  return -1;
}

/**
 * Chooses the form of a "{name, plural, one {# item} other {# items}}" group:
 * the form named by the count's plural category, else "other"; "#" in it
 * becomes the number. Null when the group is not of that shape.
 */
function pluralForm(body: string, value: string | number | undefined): string | null {
  const head = /^(\w+),\s*plural,\s*/.exec(body);
  if (!head) return null;
  const forms = new Map<string, string>();
  let rest = body.slice(head[0].length);
  while (rest.trim() !== '') {
    const selector = /^\s*(=\d+|\w+)\s*\{/.exec(rest);
    if (!selector) return null;
    const open = selector[0].length - 1;
    const end = closingBrace(rest, open);
    if (end < 0) return null;
    forms.set(selector[1], rest.slice(open + 1, end - 1));
    rest = rest.slice(end);
  }
  if (value === undefined) return null;
  // Callers may pass a number already formatted for display ("1,234").
  const count = typeof value === 'number' ? value : Number(value.replace(/[,\s\u00a0\u202f]/g, ''));
  const category = value !== '' && Number.isFinite(count) ? plurals.select(count) : 'other';
  const form = forms.get(`=${count}`) ?? forms.get(category) ?? forms.get('other');
  return form === undefined ? null : form.split('#').join(String(value));
}

// Han characters, kana, Hangul and the full-width punctuation set around them.
const CJK = /[\u2e80-\u9fff\uac00-\ud7af\uf900-\ufaff\uff00-\uffef]/;

/** Whether `text` ends (or starts, with `start`) with a CJK character. */
function cjkEdge(text: string, start: boolean): boolean {
  const edge = start ? text.slice(0, 1) : text.slice(-1);
  return edge !== '' && CJK.test(edge);
}

/**
 * Fills "{name}" placeholders and chooses "{name, plural, one {…} other {…}}"
 * forms; a placeholder without a value (or a group it cannot read) stays as
 * written. A space written between Chinese text and a placeholder is kept
 * for a value like "Docs" or "3" and dropped for a Chinese value, so
 * "{name} 中的文档" reads "默认知识库中的文档".
 */
export function fill(text: string, params?: Record<string, string | number>): string {
  if (!params) return text;
  let out = '';
  let at = 0;
  // The last value ended in CJK: a space before following CJK text goes.
  let joinNext = false;
  const append = (segment: string) => {
    out += joinNext && /^ /.test(segment) && cjkEdge(segment.slice(1), true) ? segment.slice(1) : segment;
    joinNext = false;
  };
  while (at < text.length) {
    const open = text.indexOf('{', at);
    if (open < 0) break;
    const end = closingBrace(text, open);
    if (end < 0) break;
    append(text.slice(at, open));
    const body = text.slice(open + 1, end - 1);
    const name = /^(\w+)/.exec(body)?.[1];
    const known = name !== undefined && Object.prototype.hasOwnProperty.call(params, name);
    if (known && body === name) {
      const value = String(params[name]);
      if (cjkEdge(value, true) && / $/.test(out) && cjkEdge(out.slice(0, -1), false)) out = out.slice(0, -1);
      out += value;
      joinNext = cjkEdge(value, false);
    } else {
      const form = known ? pluralForm(body, params[name]) : null;
      out += form === null ? text.slice(open, end) : fill(form, params);
    }
    at = end;
  }
  append(text.slice(at));
  return out;
}

/** The text of `key` in the current language, placeholders filled from `params`. */
export function t(key: MessageKey, params?: Record<string, string | number>): string {
  return fill(catalogues[current][key], params);
}

/** The text of `key` in a given language, for places that must not follow the current one. */
export function textIn(language: Language, key: MessageKey, params?: Record<string, string | number>): string {
  return fill(catalogues[language][key], params);
}

export function cataloguesForTesting(): Record<Language, Record<MessageKey, string>> {
  return catalogues;
}
