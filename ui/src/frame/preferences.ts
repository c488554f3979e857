// The frame's own preferences: interface language, theme, the three layout
// flags and the run view mode. Language and layout come from the program's
// start-up snapshot and fall back to this page's localStorage when the program
// does not answer; the theme lives only here, since it must apply before any
// command could answer.
//
// One language throughout: for "follow the system" the program decides from
// its locale, so the page asks the program which language that gives and
// stores it as the resolved language, which the program's own texts follow
// from then on.

import {
  loadBootSnapshot,
  readUiPreferences,
  START_WAIT_MS,
  withDeadline,
  type BootSnapshot,
  type RunViewMode,
  type UiPreferences,
} from '../boot';
import { emit, errorText, invoke } from '../bridge';
import type { CommandName } from '../commands';
import { setLanguage } from '../i18n';
import {
  languageOfLabel,
  languageOfTag,
  languageTag,
  readStoredChoice,
  type Language,
  type LanguageChoice,
} from '../i18n/language';
import { asRecords, text } from '../lib/records';
import { createStore } from '../lib/store';
import {
  applyTheme,
  readThemeChoice,
  resolveTheme,
  writeThemeChoice,
  type Theme,
  type ThemeChoice,
} from '../theme/theme';

export const LANGUAGE_STORAGE_KEY = 'veltrin.uiLanguage';
export const RAIL_STORAGE_KEY = 'veltrin.railCollapsed';

export interface LanguageState {
  choice: LanguageChoice | null;
  language: Language;
}

export type { RunViewMode, UiPreferences } from '../boot';

/** The program's defaults for flags it has not stored. */
export const DEFAULT_UI_PREFERENCES: UiPreferences = { railCollapsed: true, advancedNavExpanded: true, runProgressCollapsed: true };

export interface LayoutState {
  flags: UiPreferences;
  /**
   * True once the flags came from the program. Only then are they written
   * back: the program stores the three together, and writing guesses would
   * overwrite the two that did not change.
   */
  known: boolean;
}

type Invoke = <T>(name: CommandName, args?: Record<string, unknown>) => Promise<T>;

export const languageStore = createStore<LanguageState>({ choice: null, language: 'en' });
export const themeStore = createStore<{ choice: ThemeChoice; theme: Theme }>({ choice: 'system', theme: 'light' });
export const layoutStore = createStore<LayoutState>({ flags: DEFAULT_UI_PREFERENCES, known: false });
export const runViewModeStore = createStore<RunViewMode>('normal');

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

function browserTag(): string | undefined {
  return typeof navigator === 'undefined' ? undefined : navigator.language;
}

function readLocal(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function writeLocal(key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    // Without storage the value lasts for this run only.
  }
}

/**
 * The language the program's own texts are in right now. It is read from the
 * label of the database entry of get_data_locations, which the program words
 * in its current language.
 */
export async function programLanguage(call: Invoke): Promise<Language> {
  const database = asRecords(await call<unknown>('get_data_locations')).find((entry) => entry.kind === 'database');
  const label = database ? text(database, 'label') : '';
  if (!label) throw 'get_data_locations named no database entry';
  return languageOfLabel(label);
}

/**
 * The language that "follow the system" means: the one the program's locale
 * gives. The snapshot may say it; otherwise the stored resolved language is
 * cleared (saving "system" alone leaves the choice to the locale) and the
 * program is asked. What the program says is stored as the resolved
 * language, so both sides agree from then on.
 *
 * The first frame waits at most `waitMs` for that answer. A slower answer is
 * shown in the meantime as the browser's guess and handed to `late` when it
 * comes (and stored then); the guess itself is never stored, so a busy start
 * cannot pin the program to a language its locale does not ask for.
 */
export async function resolveSystemLanguage(
  call: Invoke,
  known: Language | null = null,
  waitMs = START_WAIT_MS,
  late: (language: Language) => void = () => undefined,
): Promise<Language> {
  const store = async (language: Language) => {
    try {
      await call('save_ui_language', { language: 'system', resolvedLanguage: languageTag(language) });
    } catch (reason) {
      console.info('language: resolved language not stored:', errorText(reason));
    }
  };
  if (known) {
    await store(known);
    return known;
  }
  const asked = (async () => {
    await call('save_ui_language', { language: 'system' });
    return programLanguage(call);
  })();
  try {
    const language = await withDeadline(asked, waitMs);
    await store(language);
    return language;
  } catch (reason) {
    console.info('language: showing the browser\'s language for now:', errorText(reason));
    asked.then(
      async (language) => {
        await store(language);
        late(language);
      },
      () => undefined,
    );
    return languageOfTag(browserTag());
  }
}

/**
 * The language state at start: the snapshot's stored choice (null included:
 * no choice yet); without a snapshot get_ui_language's answer, and without that
 * this page's own record. No choice counts as "system".
 */
export async function loadStartLanguage(
  call: Invoke,
  snapshot: BootSnapshot | null,
  waitMs = START_WAIT_MS,
  late: (state: LanguageState) => void = () => undefined,
): Promise<LanguageState> {
  let choice: LanguageChoice | null;
  let fromProgram = true;
  if (snapshot) {
    choice = snapshot.uiLanguage;
  } else {
    try {
      choice = readStoredChoice(await withDeadline(call<unknown>('get_ui_language'), waitMs));
    } catch (reason) {
      console.info('language: using the local choice:', errorText(reason));
      choice = readStoredChoice(readLocal(LANGUAGE_STORAGE_KEY));
      fromProgram = false;
    }
  }
  if (fromProgram && choice) writeLocal(LANGUAGE_STORAGE_KEY, choice);
  if (choice === 'zh-CN') return { choice, language: 'zh' };
  if (choice === 'en') return { choice, language: 'en' };
  const language = await resolveSystemLanguage(call, snapshot?.systemLanguage ?? null, waitMs, (found) => late({ choice, language: found }));
  return { choice, language };
}

/** The layout flags at start: the snapshot's, else get_ui_preferences', else the local rail record. */
export async function loadStartLayout(call: Invoke, snapshot: BootSnapshot | null, waitMs = START_WAIT_MS): Promise<LayoutState> {
  if (snapshot?.uiPreferences) return { flags: snapshot.uiPreferences, known: true };
  try {
    const flags = readUiPreferences(await withDeadline(call<unknown>('get_ui_preferences'), waitMs));
    if (flags) return { flags, known: true };
  } catch (reason) {
    console.info('layout: using the local rail state:', errorText(reason));
  }
  const rail = readLocal(RAIL_STORAGE_KEY);
  return { flags: { ...DEFAULT_UI_PREFERENCES, railCollapsed: rail === null ? DEFAULT_UI_PREFERENCES.railCollapsed : rail === '1' }, known: false };
}

/** The events that tell the window the language and theme the page shows, for what it shows in the page's place. */
export const PAGE_LANGUAGE_EVENT = 'page-language';
export const PAGE_THEME_EVENT = 'page-theme';

function publishLanguage(state: LanguageState): void {
  setLanguage(state.language);
  if (typeof document !== 'undefined') document.documentElement.lang = languageTag(state.language);
  languageStore.set(state);
  emit(PAGE_LANGUAGE_EVENT, state.language).catch(() => undefined);
}

function publishTheme(choice: ThemeChoice): void {
  const prefersDark = typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches;
  const theme = resolveTheme(choice, prefersDark);
  if (typeof document !== 'undefined') applyTheme(theme);
  themeStore.set({ choice, theme });
  emit(PAGE_THEME_EVENT, theme).catch(() => undefined);
}

/** Loads everything the first frame needs; never fails. Answers the snapshot (null when there was none). */
export async function loadStartPreferences(call: Invoke = invoke): Promise<BootSnapshot | null> {
  publishTheme(readThemeChoice(storage()));
  if (typeof matchMedia === 'function') {
    matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => {
      if (themeStore.get().choice === 'system') publishTheme('system');
    });
  }
  const snapshot = await loadBootSnapshot(call);
  // A late answer counts only while the user has not chosen a language since.
  const late = (state: LanguageState) => {
    const current = languageStore.get();
    if (current.choice === state.choice && current.language !== state.language) publishLanguage(state);
  };
  const [language, layout] = await Promise.all([loadStartLanguage(call, snapshot, START_WAIT_MS, late), loadStartLayout(call, snapshot)]);
  publishLanguage(language);
  layoutStore.set(layout);
  if (snapshot) runViewModeStore.set(snapshot.runViewMode);
  return snapshot;
}

/**
 * Switches the language and stores the choice with the language it resolves
 * to: in the program when save_ui_language answers, in any case in this
 * page's own record. "system" asks the program what its locale gives first.
 */
export async function chooseLanguage(choice: LanguageChoice, call: Invoke = invoke): Promise<void> {
  writeLocal(LANGUAGE_STORAGE_KEY, choice);
  if (choice === 'system') {
    const late = (language: Language) => {
      if (languageStore.get().choice === 'system') publishLanguage({ choice, language });
    };
    publishLanguage({ choice, language: await resolveSystemLanguage(call, null, START_WAIT_MS, late) });
    return;
  }
  const state: LanguageState = { choice, language: choice === 'zh-CN' ? 'zh' : 'en' };
  publishLanguage(state);
  try {
    await call('save_ui_language', { language: choice, resolvedLanguage: languageTag(state.language) });
  } catch (reason) {
    console.info('language: not stored by the program:', errorText(reason));
  }
}

export function chooseTheme(choice: ThemeChoice): void {
  writeThemeChoice(storage(), choice);
  publishTheme(choice);
}

/** Takes the flags the program answered (the settings page reads them when the start could not). */
export function adoptProgramLayout(flags: UiPreferences): void {
  layoutStore.set({ flags, known: true });
}

/**
 * Shows `next` at once and stores it: all three flags in the program when
 * they are known, the rail also in this page's own record. Answers the flags
 * as stored; a failed save puts the earlier flags back and throws its reason.
 */
export async function saveLayout(next: UiPreferences, call: Invoke = invoke): Promise<UiPreferences> {
  const before = layoutStore.get();
  layoutStore.set({ ...before, flags: next });
  writeLocal(RAIL_STORAGE_KEY, next.railCollapsed ? '1' : '0');
  if (!before.known) return next;
  try {
    const stored = readUiPreferences(await call<unknown>('save_ui_preferences', { preferences: next })) ?? next;
    layoutStore.set({ flags: stored, known: true });
    return stored;
  } catch (reason) {
    layoutStore.set(before);
    throw reason;
  }
}

async function saveFlag(change: Partial<UiPreferences>, call: Invoke): Promise<void> {
  try {
    await saveLayout({ ...layoutStore.get().flags, ...change }, call);
  } catch (reason) {
    console.info('layout: not stored by the program:', errorText(reason));
  }
}

/** Collapses or widens the rail and remembers it where it can. */
export function setRailCollapsed(collapsed: boolean, call: Invoke = invoke): Promise<void> {
  return saveFlag({ railCollapsed: collapsed }, call);
}

/** Opens or closes the rail's advanced group and remembers it where it can. */
export function setAdvancedNavExpanded(expanded: boolean, call: Invoke = invoke): Promise<void> {
  return saveFlag({ advancedNavExpanded: expanded }, call);
}

export function resetPreferencesForTesting(): void {
  layoutStore.set({ flags: DEFAULT_UI_PREFERENCES, known: false });
  languageStore.set({ choice: null, language: 'en' });
  runViewModeStore.set('normal');
}
