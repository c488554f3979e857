// The page's part of the start. Before the first frame: the program's start-up
// snapshot (one command, one consistent picture of agents, sessions, language,
// view mode and layout), read defensively and kept for the pages. Once the
// first frame is rendered: show and focus the (hidden) window, wait until the
// window has drawn it, then tell the program "boot-ready". The program shows
// the window on "boot-ready" as well and has its own fallback, so a failing
// step is logged and the sequence goes on.

import type { WindowAction } from './bridge';
import type { CommandName } from './commands';
import { readStoredChoice, type Language, type LanguageChoice } from './i18n/language';
import { createStore } from './lib/store';

export interface BootPeer {
  windowAction(action: WindowAction): Promise<unknown>;
  emit(event: string, payload?: unknown): Promise<unknown>;
}

export const BOOT_READY_EVENT = 'boot-ready';

/** How long to wait for a paint before going on: a window that stays hidden never paints. */
export const FIRST_PAINT_WAIT_MS = 100;

let announced = false;

/** Resolves after the next paint, or after FIRST_PAINT_WAIT_MS, whichever comes first. */
export function afterFirstPaint(waitMs = FIRST_PAINT_WAIT_MS): Promise<void> {
  return new Promise((resolve) => {
    const done = () => resolve();
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(done, 0));
    setTimeout(done, waitMs);
  });
}

async function step(what: string, action: () => Promise<unknown>): Promise<void> {
  try {
    await action();
  } catch (error) {
    console.warn(`start: ${what} failed`, error);
  }
}

/**
 * Runs the start sequence once per page life: show, focus, the first paint,
 * then "boot-ready". A hidden view does not paint, so waiting for the paint
 * before showing would only run out the wait; after showing, "boot-ready"
 * means the window is on screen with the page drawn.
 * Later calls return at once, so a re-render or a second mount never announces twice.
 */
export async function announceReady(peer: BootPeer, drawn: () => Promise<void> = afterFirstPaint): Promise<void> {
  if (announced) return;
  announced = true;
  await step('window show', () => peer.windowAction('show'));
  await step('window focus', () => peer.windowAction('focus'));
  await drawn();
  await step(BOOT_READY_EVENT, () => peer.emit(BOOT_READY_EVENT, null));
}

export function resetBootForTesting(): void {
  announced = false;
}

/** How long the start waits for the program before drawing with what it has. */
export const START_WAIT_MS = 1500;

export type RunViewMode = 'normal' | 'expert';

/** The program's three layout flags. */
export interface UiPreferences {
  railCollapsed: boolean;
  advancedNavExpanded: boolean;
  runProgressCollapsed: boolean;
}

/** What the start reads from get_boot_snapshot; unknown or missing members read as absent. */
export interface BootSnapshot {
  agents: unknown[];
  sessions: unknown[];
  /** The stored choice; null when none (or nothing the program would store) is there. */
  uiLanguage: LanguageChoice | null;
  runViewMode: RunViewMode;
  /** Null when the snapshot carried no complete set of the three flags. */
  uiPreferences: UiPreferences | null;
  voiceSettings: Record<string, unknown> | null;
  lastSessionId: string | null;
  /**
   * The language the program's locale gives ("zh-CN" / "en" as `systemLanguage`),
   * when the program tells it; otherwise the start asks the program another way.
   */
  systemLanguage: Language | null;
}

type Call = <T>(name: CommandName, args?: Record<string, unknown>) => Promise<T>;

function isRecord(value: unknown): value is Record<string, unknown> {
  return !!value && typeof value === 'object' && !Array.isArray(value);
}

/** The three flags of an answer, or null when one of them is missing or not a boolean. */
export function readUiPreferences(value: unknown): UiPreferences | null {
  if (!isRecord(value)) return null;
  const { railCollapsed, advancedNavExpanded, runProgressCollapsed } = value;
  if (typeof railCollapsed !== 'boolean' || typeof advancedNavExpanded !== 'boolean' || typeof runProgressCollapsed !== 'boolean') {
    return null;
  }
  return { railCollapsed, advancedNavExpanded, runProgressCollapsed };
}

/** Reads the answer of get_boot_snapshot; null when it is not an object at all. */
export function readBootSnapshot(value: unknown): BootSnapshot | null {
  if (!isRecord(value)) return null;
  const system = typeof value.systemLanguage === 'string' ? value.systemLanguage.trim() : '';
  return {
    agents: Array.isArray(value.agents) ? value.agents : [],
    sessions: Array.isArray(value.sessions) ? value.sessions : [],
    uiLanguage: readStoredChoice(value.uiLanguage ?? null),
    runViewMode: value.runViewMode === 'expert' ? 'expert' : 'normal',
    uiPreferences: readUiPreferences(value.uiPreferences),
    voiceSettings: isRecord(value.voiceSettings) ? value.voiceSettings : null,
    lastSessionId: typeof value.lastSessionId === 'string' ? value.lastSessionId : null,
    systemLanguage: system === 'zh-CN' ? 'zh' : system === 'en' ? 'en' : null,
  };
}

/** Rejects with a text when `promise` has not settled within `ms`. */
export function withDeadline<T>(promise: Promise<T>, ms: number): Promise<T> {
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

/** The snapshot the page started with, for pages that open on its contents (null until read, or when it failed). */
export const bootSnapshotStore = createStore<BootSnapshot | null>(null);

/** Asks for the snapshot once, within `waitMs`; null when the program does not answer with one. */
export async function loadBootSnapshot(call: Call, waitMs = START_WAIT_MS): Promise<BootSnapshot | null> {
  try {
    const snapshot = readBootSnapshot(await withDeadline(call<unknown>('get_boot_snapshot'), waitMs));
    bootSnapshotStore.set(snapshot);
    return snapshot;
  } catch (reason) {
    console.info('start: no start-up snapshot:', typeof reason === 'string' ? reason : String(reason));
    return null;
  }
}
