// The frame's own preferences: interface language, theme and the rail's width.
// Language and rail come from the program's settings when it answers and fall
// back to this page's localStorage when the commands are not there yet.

import { errorText, invoke } from '../bridge';
import type { CommandName } from '../commands';
import { setLanguage } from '../i18n';
import {
  languageTag,
  readStoredChoice,
  resolveLanguage,
  type Language,
  type LanguageChoice,
} from '../i18n/language';
import { createStore } from '../lib/store';
import {
  applyTheme,
  readThemeChoice,
  resolveTheme,
  writeThemeChoice,
  type Theme,
  type ThemeChoice,
} from '../theme/theme';

/** How long the start waits for the stored preferences before drawing with defaults. */
export const START_PREFERENCES_WAIT_MS = 1500;

export const LANGUAGE_STORAGE_KEY = 'veltrin.uiLanguage';
export const RAIL_STORAGE_KEY = 'veltrin.railCollapsed';

export interface LanguageState {
  choice: LanguageChoice | null;
  language: Language;
}

export interface UiPreferences {
  railCollapsed: boolean;
  advancedNavExpanded: boolean;
  runProgressCollapsed: boolean;
}

type Invoke = <T>(name: CommandName, args?: Record<string, unknown>) => Promise<T>;

export const languageStore = createStore<LanguageState>({ choice: null, language: 'en' });
export const themeStore = createStore<{ choice: ThemeChoice; theme: Theme }>({ choice: 'system', theme: 'light' });
export const railStore = createStore<boolean>(false);

let programPreferences: UiPreferences | null = null;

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

function withDeadline<T>(promise: Promise<T>, ms: number): Promise<T> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(`no answer within ${ms} ms`), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (reason) => {
        clearTimeout(timer);
        reject(reason);
      },
    );
  });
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
 * The language choice at start: the program's stored choice when get_ui_language
 * answers (null included: no choice yet); when it fails, this page's own record;
 * the browser's language decides whenever the choice is "system" or absent.
 */
export async function loadStartLanguage(call: Invoke, waitMs = START_PREFERENCES_WAIT_MS): Promise<LanguageState> {
  let choice: LanguageChoice | null;
  try {
    choice = readStoredChoice(await withDeadline(call<unknown>('get_ui_language'), waitMs));
  } catch (reason) {
    console.info('language: using the local choice:', errorText(reason));
    choice = readStoredChoice(readLocal(LANGUAGE_STORAGE_KEY));
  }
  return { choice, language: resolveLanguage(choice, browserTag()) };
}

/** The rail state at start: the program's flag when it answers, else the local record. */
export async function loadStartRail(call: Invoke, waitMs = START_PREFERENCES_WAIT_MS): Promise<boolean> {
  try {
    const prefs = await withDeadline(call<UiPreferences>('get_ui_preferences'), waitMs);
    if (prefs && typeof prefs.railCollapsed === 'boolean') {
      programPreferences = prefs;
      return prefs.railCollapsed;
    }
  } catch (reason) {
    console.info('rail: using the local state:', errorText(reason));
  }
  return readLocal(RAIL_STORAGE_KEY) === '1';
}

function publishLanguage(state: LanguageState): void {
  setLanguage(state.language);
  if (typeof document !== 'undefined') document.documentElement.lang = languageTag(state.language);
  languageStore.set(state);
}

function publishTheme(choice: ThemeChoice): void {
  const prefersDark = typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches;
  const theme = resolveTheme(choice, prefersDark);
  if (typeof document !== 'undefined') applyTheme(theme);
  themeStore.set({ choice, theme });
}

/** Loads everything the first frame needs; never fails. */
export async function loadStartPreferences(call: Invoke = invoke): Promise<void> {
  publishTheme(readThemeChoice(storage()));
  if (typeof matchMedia === 'function') {
    matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => {
      if (themeStore.get().choice === 'system') publishTheme('system');
    });
  }
  const [language, rail] = await Promise.all([loadStartLanguage(call), loadStartRail(call)]);
  publishLanguage(language);
  railStore.set(rail);
}

/**
 * Switches the language at once and stores the choice: in the program when
 * save_ui_language answers, in any case in this page's own record.
 */
export async function chooseLanguage(choice: LanguageChoice, call: Invoke = invoke): Promise<void> {
  const state = { choice, language: resolveLanguage(choice, browserTag()) };
  publishLanguage(state);
  writeLocal(LANGUAGE_STORAGE_KEY, choice);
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

/** Collapses or widens the rail and remembers it where it can. */
export async function setRailCollapsed(collapsed: boolean, call: Invoke = invoke): Promise<void> {
  railStore.set(collapsed);
  writeLocal(RAIL_STORAGE_KEY, collapsed ? '1' : '0');
  // The program stores the three layout flags together; without having read
  // them first, writing would overwrite the other two with guesses.
  if (!programPreferences) return;
  const next = { ...programPreferences, railCollapsed: collapsed };
  try {
    programPreferences = await call<UiPreferences>('save_ui_preferences', { preferences: next });
  } catch (reason) {
    console.info('rail: not stored by the program:', errorText(reason));
  }
}

export function resetPreferencesForTesting(): void {
  programPreferences = null;
}
