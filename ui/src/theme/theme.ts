// Light or dark: the user's manual choice wins, otherwise the desktop's
// prefers-color-scheme. The choice lives in localStorage because it must apply
// before the first paint, long before any command could answer.

export type Theme = 'light' | 'dark';
export type ThemeChoice = Theme | 'system';

export const THEME_STORAGE_KEY = 'veltrin.theme';

/** Reads a stored choice; anything unknown (or no storage) means "system". */
export function readThemeChoice(storage: Pick<Storage, 'getItem'> | null | undefined): ThemeChoice {
  let value: string | null = null;
  try {
    value = storage?.getItem(THEME_STORAGE_KEY) ?? null;
  } catch {
    value = null;
  }
  return value === 'light' || value === 'dark' ? value : 'system';
}

/** Stores a choice; "system" removes the key so the desktop decides again. */
export function writeThemeChoice(storage: Pick<Storage, 'setItem' | 'removeItem'> | null | undefined, choice: ThemeChoice): void {
  try {
    if (choice === 'system') storage?.removeItem(THEME_STORAGE_KEY);
    else storage?.setItem(THEME_STORAGE_KEY, choice);
  } catch {
    // Storage can be switched off; the choice then lasts for this run only.
  }
}

export function resolveTheme(choice: ThemeChoice, prefersDark: boolean): Theme {
  if (choice === 'system') return prefersDark ? 'dark' : 'light';
  return choice;
}

/** Puts the theme on <html> where the style sheets read it. */
export function applyTheme(theme: Theme, root: HTMLElement = document.documentElement): void {
  root.dataset.theme = theme;
  root.style.colorScheme = theme;
}
