import { describe, expect, test } from 'vitest';
import { readLayout, readRunViewMode } from './layoutModel';

describe('layout flags', () => {
  test('read as true unless the program says otherwise', () => {
    expect(readLayout({ railCollapsed: false, advancedNavExpanded: 'no' })).toEqual({
      railCollapsed: false,
      advancedNavExpanded: true,
      runProgressCollapsed: true,
    });
    expect(readLayout(null)).toEqual({ railCollapsed: true, advancedNavExpanded: true, runProgressCollapsed: true });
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
