import { describe, expect, it } from 'vitest';
import { classifyCommandError } from './commandError';
import { settle } from './useCommand';

describe('command errors', () => {
  it.each([
    ['command `list_agents` is not available yet', { kind: 'unavailable', command: 'list_agents' }],
    ['  command `list_tasks` is not available yet\n', { kind: 'unavailable', command: 'list_tasks' }],
    ['command `list_tasks` is not available yet.', { kind: 'error', text: 'command `list_tasks` is not available yet.' }],
    ['unknown command `list_tasksx`', { kind: 'error', text: 'unknown command `list_tasksx`' }],
    ['Query returned no rows', { kind: 'error', text: 'Query returned no rows' }],
  ])('%j is %j', (text, expected) => {
    expect(classifyCommandError(text)).toEqual(expected);
  });

  it('turns answers and rejections into page states', () => {
    expect(settle({ value: [] })).toEqual({ status: 'ready', data: [] });
    expect(settle({ value: null })).toEqual({ status: 'ready', data: null });
    expect(settle({ reason: 'command `list_skills` is not available yet' })).toEqual({ status: 'unavailable', command: 'list_skills' });
    expect(settle({ reason: new Error('poisoned lock: another task failed inside') })).toEqual({
      status: 'error',
      text: 'poisoned lock: another task failed inside',
    });
  });
});
