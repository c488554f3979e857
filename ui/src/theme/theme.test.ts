import { describe, expect, it } from 'vitest';
import { readThemeChoice, resolveTheme, THEME_STORAGE_KEY, writeThemeChoice } from './theme';

function memoryStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (key: string) => data.get(key) ?? null,
    setItem: (key: string, value: string) => void data.set(key, value),
    removeItem: (key: string) => void data.delete(key),
  };
}

describe('theme choice', () => {
  it.each([
    ['dark', 'dark'],
    ['light', 'light'],
    ['Dark', 'system'],
    ['', 'system'],
  ])('a stored %j reads as %j', (stored, expected) => {
    expect(readThemeChoice(memoryStorage({ [THEME_STORAGE_KEY]: stored }))).toBe(expected);
  });

  it('falls back to system without storage or when storage throws', () => {
    expect(readThemeChoice(null)).toBe('system');
    const broken = { getItem: () => { throw new Error('storage disabled'); } };
    expect(readThemeChoice(broken)).toBe('system');
  });

  it('stores a manual choice and forgets it on system', () => {
    const storage = memoryStorage();
    writeThemeChoice(storage, 'dark');
    expect(storage.data.get(THEME_STORAGE_KEY)).toBe('dark');
    writeThemeChoice(storage, 'system');
    expect(storage.data.has(THEME_STORAGE_KEY)).toBe(false);
  });

  it.each([
    ['system', true, 'dark'],
    ['system', false, 'light'],
    ['light', true, 'light'],
    ['dark', false, 'dark'],
  ] as const)('%s with a dark desktop %s gives %s', (choice, prefersDark, expected) => {
    expect(resolveTheme(choice, prefersDark)).toBe(expected);
  });
});
