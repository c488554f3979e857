import { afterEach, describe, expect, test } from 'vitest';
import type { CommandName } from '../../commands';
import { loadStartRail, railStore, resetPreferencesForTesting, setRailCollapsed } from '../../frame/preferences';
import { readLayout, readRunViewMode, saveLayout } from './layoutModel';

type Call = { name: CommandName; args?: Record<string, unknown> };

/** A program that stores the flags it is sent and answers them back. */
function program(initial: Record<string, boolean>) {
  let stored = { ...initial };
  const calls: Call[] = [];
  const call = async <T>(name: CommandName, args?: Record<string, unknown>): Promise<T> => {
    calls.push({ name, args });
    if (name === 'get_ui_preferences') return stored as T;
    if (name === 'save_ui_preferences') {
      stored = { ...(args?.preferences as Record<string, boolean>) };
      return stored as T;
    }
    throw `unexpected ${name}`;
  };
  return { call, calls, stored: () => stored };
}

afterEach(() => resetPreferencesForTesting());

describe('layout flags', () => {
  test('read as true unless the program says otherwise', () => {
    expect(readLayout({ railCollapsed: false, advancedNavExpanded: 'no' })).toEqual({
      railCollapsed: false,
      advancedNavExpanded: true,
      runProgressCollapsed: true,
    });
    expect(readLayout(null)).toEqual({ railCollapsed: true, advancedNavExpanded: true, runProgressCollapsed: true });
  });

  test('saved here survive a later click on the rail', async () => {
    const fake = program({ railCollapsed: false, advancedNavExpanded: true, runProgressCollapsed: true });
    await loadStartRail(fake.call);
    await saveLayout({ railCollapsed: false, advancedNavExpanded: false, runProgressCollapsed: false }, fake.call);
    await setRailCollapsed(true, fake.call);
    expect(fake.stored()).toEqual({ railCollapsed: true, advancedNavExpanded: false, runProgressCollapsed: false });
    expect(railStore.get()).toBe(true);
  });

  test('are sent directly when the frame never read them', async () => {
    const fake = program({ railCollapsed: true, advancedNavExpanded: true, runProgressCollapsed: true });
    const saved = await saveLayout({ railCollapsed: true, advancedNavExpanded: false, runProgressCollapsed: true }, fake.call);
    expect(saved.advancedNavExpanded).toBe(false);
    expect(fake.calls.filter((c) => c.name === 'save_ui_preferences')).toHaveLength(1);
  });

  test('report a failed save to the caller', async () => {
    const fake = program({ railCollapsed: true, advancedNavExpanded: true, runProgressCollapsed: true });
    await loadStartRail(fake.call);
    const failing = async <T>(name: CommandName): Promise<T> => {
      if (name === 'save_ui_preferences') throw 'database is locked';
      return fake.call<T>(name);
    };
    await expect(saveLayout({ railCollapsed: true, advancedNavExpanded: false, runProgressCollapsed: true }, failing)).rejects.toBe(
      'database is locked',
    );
  });
});

test.each([
  ['expert', 'expert'],
  ['normal', 'normal'],
  ['Expert', 'normal'],
  [null, 'normal'],
])('run view mode %j reads as %j', (answer, mode) => {
  expect(readRunViewMode(answer)).toBe(mode);
});
