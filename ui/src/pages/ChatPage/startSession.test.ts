// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { rememberOpenSession, resetStartSessionForTesting, startSession } from './startSession';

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
