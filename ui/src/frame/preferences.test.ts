import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { readBootSnapshot, type BootSnapshot } from '../boot';
import { getLanguage } from '../i18n';
import {
  chooseLanguage,
  LANGUAGE_STORAGE_KEY,
  languageStore,
  layoutStore,
  loadStartLanguage,
  loadStartLayout,
  RAIL_STORAGE_KEY,
  resetPreferencesForTesting,
  saveLayout,
  setAdvancedNavExpanded,
  setRailCollapsed,
} from './preferences';

type Call = { name: string; args?: Record<string, unknown> };
type Answers = Record<string, (args?: Record<string, unknown>) => Promise<unknown>>;

/** A stand-in for invoke that answers from a table and records the calls. */
function program(answers: Answers) {
  const calls: Call[] = [];
  const call = <T,>(name: string, args?: Record<string, unknown>): Promise<T> => {
    calls.push({ name, args });
    const answer = answers[name];
    return (answer ? answer(args) : Promise.reject(`command \`${name}\` is not available yet`)) as Promise<T>;
  };
  return { call, calls };
}

/**
 * The program's side of the language: the stored choice and resolved
 * language, and a locale that decides when the resolved language is empty,
 * as the program's own rule does. Its database label follows that rule.
 */
function languageProgram(locale: 'zh' | 'en', stored: { language?: string; resolved?: string } = {}) {
  const state = { ...stored };
  const flagIsZh = () => {
    const language = (state.language ?? '').trim();
    if (language === 'zh-CN') return true;
    if (language !== '' && language !== 'system') return false;
    const resolved = (state.resolved ?? '').trim();
    return resolved !== '' ? resolved === 'zh-CN' : locale === 'zh';
  };
  const fake = program({
    save_ui_language: async (args) => {
      state.language = String(args?.language);
      state.resolved = args?.resolvedLanguage === undefined ? '' : String(args.resolvedLanguage);
      return state.language;
    },
    get_ui_language: async () => state.language ?? null,
    get_data_locations: async () => [{ kind: 'database', label: flagIsZh() ? 'Veltrin 数据库' : 'Veltrin Database' }],
  });
  return { ...fake, state, flagIsZh };
}

function snapshot(fields: Record<string, unknown>): BootSnapshot {
  const read = readBootSnapshot({ agents: [], sessions: [], runViewMode: 'normal', ...fields });
  if (!read) throw new Error('not a snapshot');
  return read;
}

let stored: Map<string, string>;

beforeEach(() => {
  stored = new Map();
  vi.stubGlobal('localStorage', {
    getItem: (key: string) => stored.get(key) ?? null,
    setItem: (key: string, value: string) => void stored.set(key, value),
    removeItem: (key: string) => void stored.delete(key),
  });
  vi.stubGlobal('navigator', { language: 'en-US' });
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  resetPreferencesForTesting();
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('language at start', () => {
  it.each([
    // stored choice, stored resolved, locale → shown language
    ['en', 'zh-CN', 'zh', 'en'],
    ['zh-CN', 'en', 'en', 'zh'],
    ['system', 'en', 'zh', 'zh'],
    ['system', 'zh-CN', 'en', 'en'],
    [undefined, undefined, 'zh', 'zh'],
    [undefined, undefined, 'en', 'en'],
  ] as const)('choice %j (resolved %j) on a %j locale shows %j, and the program agrees', async (language, resolved, locale, shown) => {
    const fake = languageProgram(locale, { language, resolved });
    const state = await loadStartLanguage(fake.call, snapshot({ uiLanguage: language ?? null }));
    expect(state.language).toBe(shown);
    expect(fake.flagIsZh()).toBe(shown === 'zh');
  });

  it('clears the resolved language before asking the program, then stores what it found', async () => {
    const fake = languageProgram('zh', { language: 'system', resolved: 'en' });
    await loadStartLanguage(fake.call, snapshot({ uiLanguage: 'system' }));
    expect(fake.calls).toEqual([
      { name: 'save_ui_language', args: { language: 'system' } },
      { name: 'get_data_locations', args: undefined },
      { name: 'save_ui_language', args: { language: 'system', resolvedLanguage: 'zh-CN' } },
    ]);
    expect(fake.state).toEqual({ language: 'system', resolved: 'zh-CN' });
  });

  it('shows the browser\'s guess while the program is slow, and the program\'s answer when it comes', async () => {
    vi.useFakeTimers();
    const fake = languageProgram('zh', { language: 'system', resolved: 'en' });
    const slow = program({
      save_ui_language: (args) => fake.call('save_ui_language', args),
      get_data_locations: () => new Promise((resolve) => setTimeout(() => resolve(fake.call('get_data_locations')), 5000)),
    });
    const late: unknown[] = [];
    const pending = loadStartLanguage(slow.call, snapshot({ uiLanguage: 'system' }), 1500, (state) => late.push(state));
    await vi.advanceTimersByTimeAsync(1500);
    await expect(pending).resolves.toEqual({ choice: 'system', language: 'en' });
    // The guess is not stored: the program still follows its locale.
    expect(fake.flagIsZh()).toBe(true);
    await vi.advanceTimersByTimeAsync(4000);
    expect(late).toEqual([{ choice: 'system', language: 'zh' }]);
    expect(fake.state).toEqual({ language: 'system', resolved: 'zh-CN' });
  });

  it('takes the locale language from the snapshot when it carries one', async () => {
    const fake = languageProgram('en', { language: 'system' });
    const state = await loadStartLanguage(fake.call, snapshot({ uiLanguage: 'system', systemLanguage: 'zh-CN' }));
    expect(state).toEqual({ choice: 'system', language: 'zh' });
    expect(fake.calls.map((c) => c.name)).toEqual(['save_ui_language']);
    expect(fake.flagIsZh()).toBe(true);
  });

  it('asks get_ui_language without a snapshot and keeps a local copy of the choice', async () => {
    const fake = languageProgram('zh', { language: 'en' });
    await expect(loadStartLanguage(fake.call, null)).resolves.toEqual({ choice: 'en', language: 'en' });
    expect(stored.get(LANGUAGE_STORAGE_KEY)).toBe('en');
  });

  it('uses the local record, then the browser, when the program cannot answer', async () => {
    stored.set(LANGUAGE_STORAGE_KEY, 'zh-CN');
    await expect(loadStartLanguage(program({}).call, null)).resolves.toEqual({ choice: 'zh-CN', language: 'zh' });
    stored.clear();
    vi.stubGlobal('navigator', { language: 'zh-TW' });
    await expect(loadStartLanguage(program({}).call, null)).resolves.toEqual({ choice: null, language: 'zh' });
  });

  it('does not wait for ever on a program that never answers', async () => {
    vi.useFakeTimers();
    stored.set(LANGUAGE_STORAGE_KEY, 'en');
    const { call } = program({ get_ui_language: () => new Promise(() => undefined) });
    const pending = loadStartLanguage(call, null, 1500);
    await vi.advanceTimersByTimeAsync(1500);
    await expect(pending).resolves.toEqual({ choice: 'en', language: 'en' });
  });
});

describe('choosing a language', () => {
  it('stores an explicit choice with itself as the resolved language', async () => {
    const fake = languageProgram('zh', { language: 'system', resolved: 'zh-CN' });
    await chooseLanguage('en', fake.call);
    expect(getLanguage()).toBe('en');
    expect(fake.calls).toEqual([{ name: 'save_ui_language', args: { language: 'en', resolvedLanguage: 'en' } }]);
    expect(fake.flagIsZh()).toBe(false);
  });

  it('goes back to the locale for "system", whatever was resolved before', async () => {
    const fake = languageProgram('zh', { language: 'en', resolved: 'en' });
    await chooseLanguage('system', fake.call);
    expect(languageStore.get()).toEqual({ choice: 'system', language: 'zh' });
    expect(fake.state).toEqual({ language: 'system', resolved: 'zh-CN' });
  });

  it('switches and keeps a local record even when the program cannot store it', async () => {
    await chooseLanguage('zh-CN', program({}).call);
    expect(getLanguage()).toBe('zh');
    expect(stored.get(LANGUAGE_STORAGE_KEY)).toBe('zh-CN');
  });
});

describe('layout flags', () => {
  const flags = { railCollapsed: true, advancedNavExpanded: false, runProgressCollapsed: true };

  /** A program that stores the flags it is sent and answers them back. */
  function layoutProgram(initial = flags) {
    let kept = { ...initial };
    const fake = program({
      get_ui_preferences: async () => kept,
      save_ui_preferences: async (args) => (kept = { ...(args?.preferences as typeof flags) }),
    });
    return { ...fake, kept: () => kept };
  }

  it('come from the snapshot, and a change to one writes all three back', async () => {
    const fake = layoutProgram();
    layoutStore.set(await loadStartLayout(fake.call, snapshot({ uiPreferences: flags })));
    await setRailCollapsed(false, fake.call);
    await setAdvancedNavExpanded(true, fake.call);
    expect(fake.kept()).toEqual({ railCollapsed: false, advancedNavExpanded: true, runProgressCollapsed: true });
    expect(layoutStore.get()).toEqual({ flags: fake.kept(), known: true });
    expect(stored.get(RAIL_STORAGE_KEY)).toBe('0');
  });

  it('are asked for when the snapshot has none', async () => {
    const fake = layoutProgram();
    await expect(loadStartLayout(fake.call, snapshot({ uiPreferences: { railCollapsed: 'yes' } }))).resolves.toEqual({ flags, known: true });
  });

  it('are never written as guesses when the program could not be read', async () => {
    stored.set(RAIL_STORAGE_KEY, '0');
    const { call, calls } = program({ save_ui_preferences: async (args) => args?.preferences });
    const start = await loadStartLayout(call, null);
    expect(start).toEqual({ flags: { railCollapsed: false, advancedNavExpanded: true, runProgressCollapsed: true }, known: false });
    layoutStore.set(start);
    await setRailCollapsed(true, call);
    expect(calls.map((c) => c.name)).toEqual(['get_ui_preferences']);
    expect(layoutStore.get().flags.railCollapsed).toBe(true);
    expect(stored.get(RAIL_STORAGE_KEY)).toBe('1');
  });

  it('go back to what they were when a save fails, and the caller hears why', async () => {
    layoutStore.set({ flags, known: true });
    const { call } = program({ save_ui_preferences: async () => Promise.reject('database is locked') });
    await expect(saveLayout({ ...flags, runProgressCollapsed: false }, call)).rejects.toBe('database is locked');
    expect(layoutStore.get()).toEqual({ flags, known: true });
  });
});
