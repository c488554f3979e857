import { describe, expect, it } from 'vitest';
import { groupPages, railView } from './railView';

describe('rail view', () => {
  it.each([
    // stored collapsed, narrow window, opened on request → view
    [false, false, false, 'expanded'],
    [true, false, false, 'collapsed'],
    [true, false, true, 'collapsed'],
    [false, true, false, 'collapsed'],
    [true, true, false, 'collapsed'],
    [false, true, true, 'overlay'],
    [true, true, true, 'overlay'],
  ] as const)('stored %j, narrow %j, opened %j: %s', (stored, narrow, opened, view) => {
    expect(railView(stored, narrow, opened)).toBe(view);
  });
});

describe('advanced group', () => {
  const ids = (pages: Array<{ id: string }>) => pages.map((page) => page.id);

  it('shows all its pages when expanded, and only the current one when folded', () => {
    expect(ids(groupPages('advanced', true, 'chat'))).toEqual(['skills', 'statistics', 'logs']);
    expect(ids(groupPages('advanced', false, 'chat'))).toEqual([]);
    expect(ids(groupPages('advanced', false, 'logs'))).toEqual(['logs']);
  });

  it('never hides the pages of the other groups', () => {
    expect(ids(groupPages('work', false, 'logs'))).toContain('chat');
    expect(ids(groupPages('system', false, 'logs'))).toEqual(['settings']);
  });
});
