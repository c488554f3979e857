// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { dispatchEvent, resetListenersForTesting } from '../../bridge';
import {
  installRunStore,
  onRunAnswer,
  onRunFinished,
  resetRunsForTesting,
  runOfSession,
  RunBusyError,
  subscribeRuns,
  settleOutsideRuns,
  startPageRun,
  stopRun,
  type ActiveRun,
} from './runStore';
import { isStoppedReply, resetStoppedRepliesForTesting } from './stoppedReplies';

interface Posted {
  name: string;
  args: Record<string, unknown>;
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

let posted: Posted[];

beforeEach(() => {
  posted = [];
  resetListenersForTesting();
  resetRunsForTesting();
  resetStoppedRepliesForTesting();
  localStorage.clear();
  (window as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      veltrin: {
        postMessage: (message: { name: string; text: string }) =>
          new Promise((resolve, reject) =>
            posted.push({ name: message.name, args: JSON.parse(message.text).args, resolve, reject })),
      },
    },
  };
  installRunStore();
});

afterEach(() => {
  delete (window as unknown as { webkit?: unknown }).webkit;
});

const send = (sessionId = 's1') =>
  startPageRun({ sessionId, command: 'send_message', args: { sessionId, content: 'hi' }, userText: 'hi', busyText: 'busy' });

function delta(requestId: string, fields: Record<string, unknown>): void {
  dispatchEvent('chat_delta', { requestId, sessionId: 's1', delta: '', done: false, error: null, status: null, skillName: null, phase: null, detail: null, speakable: null, ...fields });
}

describe('the run store', () => {
  it('keeps one page run per session and refuses a second before anything is sent', async () => {
    const first = send();
    await expect(send()).rejects.toBeInstanceOf(RunBusyError);
    expect(posted.map((p) => p.name)).toEqual(['send_message']);
    const other = send('s2'); // another conversation may run at the same time
    expect(posted).toHaveLength(2);
    const requestId = posted[0].args.requestId as string;
    expect(requestId).toMatch(/^request_/);
    delta(requestId, { delta: 'Hello', speakable: true });
    expect(runOfSession('s1')?.text).toBe('Hello');

    const answers: string[] = [];
    const finished: ActiveRun[] = [];
    onRunAnswer((sessionId, messages) => answers.push(`${sessionId}:${messages.length}`));
    onRunFinished((run) => finished.push(run));
    posted[0].resolve([{ id: 'u', role: 'user' }, { id: 'a', role: 'assistant' }]);
    await expect(first).resolves.toHaveLength(2);
    expect(answers).toEqual(['s1:2']);
    expect(finished.map((run) => [run.outcome, run.speakable])).toEqual([['success', 'Hello']]);
    expect(runOfSession('s1')).toBeNull();
    posted[1].resolve([]);
    await other;
  });

  it('stops through the program and remembers the stopped reply', async () => {
    const running = send();
    const requestId = posted[0].args.requestId as string;
    stopRun('s1');
    stopRun('s1'); // a second press sends nothing more
    expect(posted.map((p) => [p.name, p.args.requestId])).toEqual([['send_message', requestId], ['cancel_generation', requestId]]);
    expect(runOfSession('s1')?.stopping).toBe(true);
    posted[1].resolve(null);
    posted[0].resolve([{ id: 'u', role: 'user', createdAt: Date.now() }, { id: 'reply-1', role: 'assistant', createdAt: Date.now() }]);
    await running;
    expect(isStoppedReply('reply-1')).toBe(true);
  });

  it('hands the program\'s refusal back as its text and frees the session', async () => {
    const running = send();
    posted[0].reject(new Error('A reply is already being written for this session.'));
    await expect(running).rejects.toBe('A reply is already being written for this session.');
    expect(runOfSession('s1')).toBeNull();
  });

  it('draws text pieces once per frame but a failure at once, before the answer can take the run away', async () => {
    const running = send();
    const requestId = posted[0].args.requestId as string;
    const seen: (string | null)[] = [];
    const unsubscribe = subscribeRuns(() => seen.push(runOfSession('s1')?.error ?? null));
    delta(requestId, { delta: 'Hel' });
    delta(requestId, { delta: 'lo' });
    expect(seen).toEqual([]);
    delta(requestId, { done: true, error: 'HTTP 500 from the provider' });
    expect(seen).toEqual(['HTTP 500 from the provider']);
    unsubscribe();
    posted[0].reject(new Error('HTTP 500 from the provider'));
    await expect(running).rejects.toBe('HTTP 500 from the provider');
  });

  it('shows replies the program writes on its own until the session is read again', () => {
    delta('channel_request_1', { phase: 'preparing', status: 'Preparing context' });
    delta('channel_request_1', { delta: 'Auto reply' });
    const outside = runOfSession('s1');
    expect(outside).toMatchObject({ origin: 'outside', text: 'Auto reply' });
    settleOutsideRuns('s1');
    expect(runOfSession('s1')).not.toBeNull(); // still streaming: stays
    delta('channel_request_1', { done: true, phase: 'done', status: '已完成' });
    settleOutsideRuns('s1');
    expect(runOfSession('s1')).toBeNull();
    delta('task_request_2', { done: true }); // a final delta alone starts nothing
    expect(runOfSession('s1')).toBeNull();
  });
});
