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

/** Fills "{name}" placeholders; a placeholder without a value stays as written. */
export function fill(text: string, params?: Record<string, string | number>): string {
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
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
