// How much of a run the chat shows: the run view mode ("normal": a compact
// status while a reply runs and steps in words; "expert": every step with the
// program's own details) and whether the run progress panel starts folded.
// Both are stored by the program; the chat reads them when it opens and the
// mode can be switched from the conversation as well as from Settings.

import { invoke } from '../../bridge';
import { createStore } from '../../lib/store';

export type RunViewMode = 'normal' | 'expert';

export interface RunView {
  mode: RunViewMode;
  progressCollapsed: boolean;
}

export const runViewStore = createStore<RunView>({ mode: 'normal', progressCollapsed: true });

export function readRunViewMode(value: unknown): RunViewMode {
  return value === 'expert' ? 'expert' : 'normal';
}

/** Reads both values from the program; a failed read keeps what is shown. */
export async function loadRunView(): Promise<void> {
  const [mode, preferences] = await Promise.allSettled([invoke<unknown>('get_run_view_mode'), invoke<unknown>('get_ui_preferences')]);
  const current = runViewStore.get();
  const flags = preferences.status === 'fulfilled' && preferences.value && typeof preferences.value === 'object' ? (preferences.value as Record<string, unknown>) : {};
  runViewStore.set({
    mode: mode.status === 'fulfilled' ? readRunViewMode(mode.value) : current.mode,
    progressCollapsed: typeof flags.runProgressCollapsed === 'boolean' ? flags.runProgressCollapsed : current.progressCollapsed,
  });
}

/** Switches the mode at once and stores it; rejects with the program's error text (the mode goes back). */
export async function chooseRunViewMode(mode: RunViewMode): Promise<void> {
  const before = runViewStore.get();
  runViewStore.set({ ...before, mode });
  try {
    runViewStore.set({ ...runViewStore.get(), mode: readRunViewMode(await invoke<unknown>('save_run_view_mode', { mode })) });
  } catch (reason) {
    runViewStore.set({ ...runViewStore.get(), mode: before.mode });
    throw reason;
  }
}
