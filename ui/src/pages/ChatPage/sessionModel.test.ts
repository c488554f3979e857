import { describe, expect, it } from 'vitest';
import { agentChoices, agentUsesWorkspace, formatLatency, openSession, readRunSteps, readSessions, stepCounts, type SessionView } from './sessionModel';

function sessions(...ids: string[]): SessionView[] {
  return ids.map((id) => ({ id, agentId: 'a', agentName: 'A', title: id, workspaceDir: null, updatedAt: 0, channel: null }));
}

describe('readSessions', () => {
  it('keeps the listed order, marks channel sessions and skips broken records', () => {
    const read = readSessions([
      { id: 's2', agentId: 'a1', agentName: 'Writer', title: 'Later', workspaceDir: '/w', updatedAt: 20, channelSource: null },
      null,
      { title: 'no id' },
      {
        id: 's1',
        agentId: 'a1',
        title: 'Earlier',
        workspaceDir: null,
        updatedAt: 10,
        channelSource: { channelType: 'matrix', channelName: '', senderId: 'u7', senderName: null },
      },
    ]);
    expect(read.map((s) => s.id)).toEqual(['s2', 's1']);
    expect(read[0]).toMatchObject({ workspaceDir: '/w', channel: null });
    expect(read[1].channel).toEqual({ channelName: 'matrix', senderName: 'u7' });
    expect(read[1].workspaceDir).toBeNull();
  });
});

describe('openSession', () => {
  const before = sessions('a', 'b', 'c', 'd');
  it.each([
    ['keeps a choice that is still listed', 'b', sessions('b', 'a', 'c', 'd'), 'b'],
    ['moves to the next one after a delete', 'b', sessions('a', 'c', 'd'), 'c'],
    ['moves back when the last one goes', 'd', sessions('a', 'b', 'c'), 'c'],
    ['skips neighbours that went too', 'b', sessions('a', 'd'), 'd'],
    ['opens the newest without a choice', null, sessions('x', 'y'), 'x'],
    ['opens the newest for an unknown choice', 'zz', sessions('x', 'y'), 'x'],
  ])('%s', (_name, chosen, after, expected) => {
    expect(openSession(chosen, before, after)).toBe(expected);
  });

  it('opens nothing when no session is left', () => {
    expect(openSession('a', before, [])).toBeNull();
  });

  it('keeps a brand-new session even before the list held it', () => {
    expect(openSession('new', sessions('a'), sessions('new', 'a'))).toBe('new');
  });
});

describe('agentChoices', () => {
  it('prefers the agent list and falls back to the agents of the sessions', () => {
    const list = sessions('s1', 's2');
    list[1] = { ...list[1], agentId: 'b', agentName: 'B' };
    expect(agentChoices([{ id: 'x', name: 'X' }, { name: 'no id' }], list)).toEqual([{ id: 'x', name: 'X' }]);
    expect(agentChoices('command `list_agents` is not available yet', list)).toEqual([
      { id: 'a', name: 'A' },
      { id: 'b', name: 'B' },
    ]);
  });
});

describe('run steps', () => {
  it('reads steps, counts failures and tolerates odd values', () => {
    const steps = readRunSteps({
      runSteps: [
        { id: 'tool_decision', label: 'Checking', detail: null, status: 'done', skillName: null, latencyMs: 0 },
        { id: 'tool_done:web', label: 'web failed', detail: 'timeout', status: 'error', skillName: 'web', latencyMs: 1500 },
        { id: 'x', label: 'Odd', status: 'paused', latencyMs: 'soon' },
      ],
    });
    expect(steps.map((s) => s.status)).toEqual(['done', 'error', 'other']);
    expect(steps[1]).toMatchObject({ detail: 'timeout', skillName: 'web', latencyMs: 1500 });
    expect(steps[2].latencyMs).toBeNull();
    expect(stepCounts(steps)).toEqual({ count: 3, failed: 1 });
    expect(readRunSteps({ runSteps: null })).toEqual([]);
  });

  it.each([
    [null, ''],
    [-5, ''],
    [0, '0 ms'],
    [850, '850 ms'],
    [1500, '1.5 s'],
  ])('formats %s ms as "%s"', (ms, shown) => {
    expect(formatLatency(ms)).toBe(shown);
  });
});

describe('agents and workspace folders', () => {
  const agents = [
    { id: 'writer', capabilitiesJson: '{"workspaceWrite":true}' },
    { id: 'danger', capabilitiesJson: '{"dangerousSkills":true,"workspaceWrite":false}' },
    { id: 'chat', capabilitiesJson: '{"memory":true}' },
    { id: 'broken', capabilitiesJson: '{' },
  ];
  it.each([
    ['writer', true],
    ['danger', true],
    ['chat', false],
    ['broken', null],
    ['missing', null],
  ])('%s uses a folder: %s', (id, expected) => {
    expect(agentUsesWorkspace(agents, id)).toBe(expected);
  });
});
