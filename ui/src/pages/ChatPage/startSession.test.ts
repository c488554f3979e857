// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { agentForNewSession, rememberOpenSession, resetStartSessionForTesting, startSession } from './startSession';

beforeEach(() => {
  resetStartSessionForTesting();
  localStorage.clear();
});

describe('the conversation the chat opens with', () => {
  it.each([
    ['the program\'s stored last session, trimmed', { lastSessionId: '  session_a ' }, 'session_b', 'session_a'],
    ['the page\'s own record when the program stores none', { lastSessionId: null }, 'session_b', 'session_b'],
    ['the page\'s own record when the snapshot fails', 'fail', 'session_b', 'session_b'],
    ['nothing when neither has one', { lastSessionId: '   ' }, null, null],
  ])('%s', async (_what, snapshot, local, expected) => {
    if (local) localStorage.setItem('veltrin.lastSessionId', local);
    const call = async () => {
      if (snapshot === 'fail') throw 'no snapshot';
      return snapshot;
    };
    expect(await startSession(call)).toBe(expected);
  });

  it('returns to the conversation opened last in this run, without asking again', async () => {
    rememberOpenSession('session_c');
    expect(await startSession(async () => {
      throw 'not asked';
    })).toBe('session_c');
    expect(localStorage.getItem('veltrin.lastSessionId')).toBe('session_c');
  });
});

describe('the agent a new conversation starts with', () => {
  const agents = [
    { id: 'agent_work', name: 'Work', isDefault: false },
    { id: 'agent_code', name: 'Code', isDefault: true },
  ];
  const choices = agents.map(({ id, name }) => ({ id, name }));
  it.each([
    ['the open conversation\'s agent', 'agent_work', agents, 'agent_work'],
    ['the default agent when none is open', null, agents, 'agent_code'],
    ['the default agent when the open one is gone', 'agent_deleted', agents, 'agent_code'],
    ['the first agent when none is marked', null, agents.map((agent) => ({ ...agent, isDefault: false })), 'agent_work'],
    ['none without agents', null, [], null],
  ])('%s', (_what, open, list, expected) => {
    expect(agentForNewSession(open, list, list.length === 0 ? [] : choices)).toBe(expected);
  });
});
