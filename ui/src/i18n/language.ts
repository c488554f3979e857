// Which of the two interface languages to show, decided from the stored choice
// (the program's "ui.language": "zh-CN", "en" or "system"). For "system" the
// program's locale decides (frame/preferences asks the program); the
// browser's own language only stands in when the program cannot be asked.

export type Language = 'zh' | 'en';
export type LanguageChoice = 'zh-CN' | 'en' | 'system';

/**
 * Reads the answer of get_ui_language (a string or null) the way the program
 * stores it: "zh-CN" and "en" as they are, any other text as "system", null or a
 * missing value as no choice. An object carrying `language` or `uiLanguage` is
 * read the same way, so a richer answer later does not break the start.
 */
export function readStoredChoice(value: unknown): LanguageChoice | null {
  if (value === null || value === undefined) return null;
  if (typeof value === 'object') {
    const record = value as Record<string, unknown>;
    return readStoredChoice(record.language ?? record.uiLanguage ?? null);
  }
  if (typeof value !== 'string') return null;
  const trimmed = value.trim();
  if (trimmed === 'zh-CN' || trimmed === 'en') return trimmed;
  return 'system';
}

/** The language of a browser language tag: any "zh…" tag means Chinese. */
export function languageOfTag(tag: string | null | undefined): Language {
  return tag && tag.trim().toLowerCase().startsWith('zh') ? 'zh' : 'en';
}

/** The language a text of the program is written in: any Chinese character means Chinese. */
export function languageOfLabel(label: string): Language {
  return /[\u3400-\u9fff\uf900-\ufaff]/.test(label) ? 'zh' : 'en';
}

/** The language to show for a choice, given the browser's language tag. */
export function resolveLanguage(choice: LanguageChoice | null, browserTag: string | null | undefined): Language {
  if (choice === 'zh-CN') return 'zh';
  if (choice === 'en') return 'en';
  return languageOfTag(browserTag);
}

/** The tag sent to save_ui_language as "resolvedLanguage" and put on <html lang>. */
export function languageTag(language: Language): 'zh-CN' | 'en' {
  return language === 'zh' ? 'zh-CN' : 'en';
}
