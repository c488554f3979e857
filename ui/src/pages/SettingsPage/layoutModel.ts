// The run view mode and the three layout flags as the settings page reads
// them. Saving goes through the frame's layout store, so the rail, its
// advanced group and this page always show the same stored flags.

import type { UiPreferences } from '../../frame/preferences';

export type { RunViewMode } from '../../frame/preferences';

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

export function readRunViewMode(value: unknown): 'normal' | 'expert' {
  return value === 'expert' ? 'expert' : 'normal';
}
