// The run view mode and the three layout flags as the settings page edits
// them. The frame keeps its own copy of the stored flags to write the rail's
// state; saving through the frame's rail setter keeps that copy current, so a
// later click on the rail cannot write back stale values for the other two.

import { invoke } from '../../bridge';
import type { CommandName } from '../../commands';
import { setRailCollapsed, type UiPreferences } from '../../frame/preferences';

export type RunViewMode = 'normal' | 'expert';

type Invoke = <T>(name: CommandName, args?: Record<string, unknown>) => Promise<T>;

export const LAYOUT_KEYS = ['railCollapsed', 'advancedNavExpanded', 'runProgressCollapsed'] as const;
export type LayoutKey = (typeof LAYOUT_KEYS)[number];

/** Reads the program's answer; a flag it does not give reads as true, as the program's default. */
export function readLayout(value: unknown): UiPreferences {
  const record = value && typeof value === 'object' ? (value as Record<string, unknown>) : {};
  const flag = (key: LayoutKey) => (typeof record[key] === 'boolean' ? (record[key] as boolean) : true);
  return {
    railCollapsed: flag('railCollapsed'),
    advancedNavExpanded: flag('advancedNavExpanded'),
    runProgressCollapsed: flag('runProgressCollapsed'),
  };
}

export function readRunViewMode(value: unknown): RunViewMode {
  return value === 'expert' ? 'expert' : 'normal';
}

/**
 * Stores all three flags and answers what the program stored. The save goes
 * through the frame's rail setter when the frame holds the stored flags; when
 * it does not (the program did not answer at start), it is sent directly.
 * A failure is thrown to the caller.
 */
export async function saveLayout(next: UiPreferences, call: Invoke = invoke): Promise<UiPreferences> {
  let stored: UiPreferences | null = null;
  let failure: unknown = null;
  const throughFrame: Invoke = async <T>(name: CommandName) => {
    try {
      stored = readLayout(await call<unknown>(name, { preferences: next }));
      return stored as T;
    } catch (reason) {
      failure = reason;
      throw reason;
    }
  };
  await setRailCollapsed(next.railCollapsed, throughFrame);
  if (failure !== null) throw failure;
  if (stored === null) stored = readLayout(await call<unknown>('save_ui_preferences', { preferences: next }));
  return stored;
}
