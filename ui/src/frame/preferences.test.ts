import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { getLanguage } from '../i18n';
import {
  chooseLanguage,
  LANGUAGE_STORAGE_KEY,
  languageStore,
  loadStartLanguage,
  loadStartRail,
  RAIL_STORAGE_KEY,
  resetPreferencesForTesting,
  setRailCollapsed,
} from './preferences';

type Call = { name: string; args?: Record<string, unknown> };

/** A stand-in for invoke that answers from a table and records the calls. */
function program(answers: Record<string, (args?: Record<string, unknown>) => Promise<unknown>>) {
  const calls: Call[] = [];
  const call = <T,>(name: string, args?: Record<string, unknown>): Promise<T> => {
    calls.push({ name, args });
    const answer = answers[name];
    return (answer ? answer(args) : Promise.reject(`command \`${name}\` is not available yet`)) as Promise<T>;
  };
  return { call, calls };
}

let stored: Map<string, string>;

beforeEach(() => {
  stored = new Map();
  vi.stubGlobal('localStorage', {
    getItem: (key: string) => stored.get(key) ?? null,
    setItem: (key: string, value: string) => void stored.set(key, value),
    removeItem: (key: string) => void stored.delete(key),
  });
  vi.stubGlobal('navigator', { language: 'zh-CN' });
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  resetPreferencesForTesting();
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('language at start', () => {
  it.each([
    ['en', { choice: 'en', language: 'en' }],
    ['zh-CN', { choice: 'zh-CN', language: 'zh' }],
    ['system', { choice: 'system', language: 'zh' }],
    [null, { choice: null, language: 'zh' }],
  ])('the program answering %j gives %j', async (answer, expected) => {
    stored.set(LANGUAGE_STORAGE_KEY, 'en');
    const { call } = program({ get_ui_language: async () => answer });
    await expect(loadStartLanguage(call)).resolves.toEqual(expected);
  });

  it('uses the local record while the command is not available', async () => {
    stored.set(LANGUAGE_STORAGE_KEY, 'en');
    await expect(loadStartLanguage(program({}).call)).resolves.toEqual({ choice: 'en', language: 'en' });
  });

  it('follows the browser when there is neither an answer nor a record', async () => {
    await expect(loadStartLanguage(program({}).call)).resolves.toEqual({ choice: null, language: 'zh' });
  });

  it('does not wait for ever on a program that never answers', async () => {
    vi.useFakeTimers();
    stored.set(LANGUAGE_STORAGE_KEY, 'en');
    const { call } = program({ get_ui_language: () => new Promise(() => undefined) });
    const pending = loadStartLanguage(call, 1500);
    await vi.advanceTimersByTimeAsync(1500);
    await expect(pending).resolves.toEqual({ choice: 'en', language: 'en' });
  });
});

describe('choosing a language', () => {
  it('switches at once and stores the choice with the resolved language', async () => {
    const { call, calls } = program({ save_ui_language: async (args) => args?.language });
    await chooseLanguage('system', call);
    expect(getLanguage()).toBe('zh');
    expect(languageStore.get()).toEqual({ choice: 'system', language: 'zh' });
    expect(calls).toEqual([{ name: 'save_ui_language', args: { language: 'system', resolvedLanguage: 'zh-CN' } }]);

    await chooseLanguage('en', call);
    expect(calls[1].args).toEqual({ language: 'en', resolvedLanguage: 'en' });
  });

  it('switches and keeps a local record even when the program cannot store it', async () => {
    await chooseLanguage('en', program({}).call);
    expect(getLanguage()).toBe('en');
    expect(stored.get(LANGUAGE_STORAGE_KEY)).toBe('en');
  });
});

describe('rail', () => {
  const flags = { railCollapsed: true, advancedNavExpanded: false, runProgressCollapsed: true };

  it('starts from the program flag and saves all three flags back on a change', async () => {
    const { call, calls } = program({
      get_ui_preferences: async () => flags,
      save_ui_preferences: async (args) => args?.preferences,
    });
    await expect(loadStartRail(call)).resolves.toBe(true);
    await setRailCollapsed(false, call);
    expect(calls[1]).toEqual({
      name: 'save_ui_preferences',
      args: { preferences: { railCollapsed: false, advancedNavExpanded: false, runProgressCollapsed: true } },
    });
    expect(stored.get(RAIL_STORAGE_KEY)).toBe('0');
  });

  it('never writes guessed flags to the program when it could not read them', async () => {
    stored.set(RAIL_STORAGE_KEY, '1');
    const { call, calls } = program({ save_ui_preferences: async (args) => args?.preferences });
    await expect(loadStartRail(call)).resolves.toBe(true);
    await setRailCollapsed(false, call);
    expect(calls.map((c) => c.name)).toEqual(['get_ui_preferences']);
    expect(stored.get(RAIL_STORAGE_KEY)).toBe('0');
  });
});
