// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { dispatchEvent, resetListenersForTesting } from '../../bridge';
import {
  endsSoFar,
  installRunStore,
  isSessionBusy,
  onRunAnswer,
  onRunEnded,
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

/** Lets the promises settled so far run on. */
const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

/** Takes the oldest posted call of `name` off the list, to answer it. */
function take(name: string): Posted {
  const at = posted.findIndex((p) => p.name === name);
  expect(at, `a call of ${name}`).toBeGreaterThanOrEqual(0);
  return posted.splice(at, 1)[0];
}

/** Installs the store and answers its question for the replies running with `running`. */
async function install(running: unknown[] = []): Promise<void> {
  installRunStore();
  const listing = posted.findIndex((p) => p.name === 'list_live_replies');
  expect(listing).toBeGreaterThanOrEqual(0);
  const [asked] = posted.splice(listing, 1);
  asked.resolve(running);
  await settled();
}

beforeEach(async () => {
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
  await install();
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
    onRunAnswer((sessionId, turn) => answers.push(`${sessionId}:${turn.messages.length}:${turn.userMessages}`));
    onRunFinished((run) => finished.push(run));
    posted[0].resolve({ messages: [{ id: 'u', role: 'user' }, { id: 'a', role: 'assistant' }], replacedId: null, userMessages: 3 });
    await expect(first).resolves.toMatchObject({ replacedId: null, userMessages: 3 });
    expect(answers).toEqual(['s1:2:3']);
    expect(finished.map((run) => [run.outcome, run.speakable])).toEqual([['success', 'Hello']]);
    expect(runOfSession('s1')).toBeNull();
    posted[1].resolve({ messages: [], replacedId: null, userMessages: 0 });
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
    posted[0].resolve({ messages: [{ id: 'u', role: 'user', createdAt: Date.now() }, { id: 'reply-1', role: 'assistant', createdAt: Date.now() }] });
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

  it('takes over a reply across a reload however late the list answers: whole, the user\'s, with Stop', async () => {
    vi.useFakeTimers();
    try {
      resetListenersForTesting();
      resetRunsForTesting();
      installRunStore();
      const listing = take('list_live_replies');
      await vi.advanceTimersByTimeAsync(1000);
      // Its events come before the list answers: the number says the page
      // missed the beginning, the kind whose reply it is.
      delta('request_a', { delta: 'wor', speakable: true, seq: 3, kind: 'send' });
      delta('request_a', { delta: 'ld', speakable: true, seq: 4, kind: 'send' });
      expect(runOfSession('s1')).toMatchObject({ origin: 'page', kind: 'send', adopted: true, catchingUp: true, text: '' });
      const events = take('list_live_replies');
      expect(events.args).toEqual({ requestId: 'request_a' });
      await vi.advanceTimersByTimeAsync(10_000);
      // Nothing is given up meanwhile: still the user's, the composer held.
      expect(runOfSession('s1')).toMatchObject({ origin: 'page', catchingUp: true });
      expect(isSessionBusy('s1')).toBe(true);
      await expect(send()).rejects.toBeInstanceOf(RunBusyError);
      // The list, 11 s late, also names a regeneration that sent nothing meanwhile.
      listing.resolve([
        { requestId: 'request_a', sessionId: 's1', kind: 'send', stopping: false, seq: 4, chars: 11 },
        { requestId: 'request_b', sessionId: 's2', kind: 'regenerate', stopping: true, seq: 2, chars: 3 },
      ]);
      await vi.advanceTimersByTimeAsync(1);
      expect(runOfSession('s2')).toMatchObject({ origin: 'page', kind: 'regenerate', stopping: true, catchingUp: true });
      const eventsB = take('list_live_replies');
      expect(eventsB.args).toEqual({ requestId: 'request_b' });
      events.resolve([{
        requestId: 'request_a', sessionId: 's1', kind: 'send', stopping: false, seq: 3, chars: 9,
        deltas: [
          { requestId: 'request_a', sessionId: 's1', delta: '', done: false, phase: 'preparing', status: 'Preparing', at: 1000 },
          { requestId: 'request_a', sessionId: 's1', delta: 'Hello wor', done: false, speakable: true, at: 1001 },
        ],
      }]);
      eventsB.resolve([{ requestId: 'request_b', sessionId: 's2', kind: 'regenerate', stopping: true, seq: 2, chars: 3,
        deltas: [{ requestId: 'request_b', sessionId: 's2', delta: 'Yes', at: 1500 }] }]);
      await vi.advanceTimersByTimeAsync(1);
      const run = runOfSession('s1');
      expect(run).toMatchObject({ origin: 'page', kind: 'send', adopted: true, catchingUp: false, text: 'Hello world', speakable: 'Hello world', startedAt: 1000 });
      expect(run?.steps.map((step) => [step.phase, step.state])).toEqual([['preparing', 'running']]);
      expect(runOfSession('s2')).toMatchObject({ text: 'Yes', stopping: true, catchingUp: false });
      // Stop reaches the program.
      stopRun('s1');
      expect(posted.map((p) => [p.name, p.args.requestId])).toEqual([['cancel_generation', 'request_a']]);

      // It ends when the program says so, and leaves once its stored copy is read.
      let read: (messages: Record<string, unknown>[]) => void = () => undefined;
      onRunEnded((ended) => (ended.sessionId === 's1' ? new Promise((resolve) => (read = resolve)) : null));
      delta('request_a', { done: true, seq: 5, kind: 'send' });
      dispatchEvent('chat_run_ended', { requestId: 'request_a', sessionId: 's1' });
      expect(runOfSession('s1')).toMatchObject({ streamDone: true, outcome: 'cancelled' });
      expect(isSessionBusy('s1')).toBe(false);
      read([{ id: 'reply-a', role: 'assistant', createdAt: Date.now() }]);
      await vi.advanceTimersByTimeAsync(1);
      expect(runOfSession('s1')).toBeNull();
      expect(isStoppedReply('reply-a')).toBe(true);
      // A late event of it starts nothing.
      delta('request_a', { delta: 'late', seq: 6, kind: 'send' });
      expect(runOfSession('s1')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it('does not bring back a reply that ended before the list answered, nor one with no events to have', async () => {
    resetListenersForTesting();
    resetRunsForTesting();
    installRunStore();
    const listing = take('list_live_replies');
    dispatchEvent('chat_run_ended', { requestId: 'request_c', sessionId: 's1' });
    listing.resolve([
      { requestId: 'request_c', sessionId: 's1', kind: 'send', stopping: false, seq: 9, chars: 40 },
      { requestId: 'request_d', sessionId: 's2', kind: 'send', stopping: false, seq: 0, chars: 0 },
    ]);
    await settled();
    expect(runOfSession('s1')).toBeNull();
    // One that has sent nothing yet is the user's at once, with nothing to ask for.
    expect(runOfSession('s2')).toMatchObject({ origin: 'page', catchingUp: false, text: '' });
    expect(posted).toEqual([]);
    delta('request_d', { delta: 'First', seq: 1, kind: 'send', sessionId: 's2' });
    expect(runOfSession('s2')?.text).toBe('First');
  });

  it('holds a send until the list has said whether the conversation already has a reply running', async () => {
    resetListenersForTesting();
    resetRunsForTesting();
    installRunStore();
    const listing = take('list_live_replies');
    // A reply that sends nothing while the list is on its way: the composer's send waits for the list.
    const refused = send('s1');
    const other = send('s2');
    await settled();
    expect(posted).toEqual([]);
    listing.resolve([{ requestId: 'request_e', sessionId: 's1', kind: 'send', stopping: false, seq: 0, chars: 0 }]);
    await expect(refused).rejects.toBeInstanceOf(RunBusyError);
    await settled();
    // The other conversation's send goes on once the list is in.
    expect(posted.map((p) => [p.name, p.args.sessionId])).toEqual([['send_message', 's2']]);
    posted[0].resolve({ messages: [], replacedId: null, userMessages: 1 });
    await other;
  });

  it('lets a reply the program wrote on its own go at its end when no view shows it', async () => {
    resetListenersForTesting();
    resetRunsForTesting();
    await install([{ requestId: 'channel_request_9', sessionId: 's2', kind: 'channel', seq: 1, chars: 4 }]);
    take('list_live_replies').resolve([{ requestId: 'channel_request_9', sessionId: 's2', kind: 'channel', seq: 1,
      deltas: [{ requestId: 'channel_request_9', sessionId: 's2', delta: 'Auto', at: 5 }] }]);
    await settled();
    expect(runOfSession('s2')).toMatchObject({ origin: 'outside', source: 'channel', text: 'Auto' });
    expect(isSessionBusy('s2')).toBe(false);
    dispatchEvent('chat_run_ended', { requestId: 'channel_request_9', sessionId: 's2' });
    expect(runOfSession('s2')).toBeNull();
  });

  it('keeps an ended outside run until a read begun after its end lands', async () => {
    delta('task_request_1', { delta: 'Task answer', seq: 1, kind: 'task' });
    expect(runOfSession('s1')).toMatchObject({ origin: 'outside', source: 'task' });
    const reads: ((messages: Record<string, unknown>[] | null) => void)[] = [];
    onRunEnded(() => new Promise((resolve) => reads.push(resolve)));
    const before = endsSoFar();
    delta('task_request_1', { done: true, seq: 2, kind: 'task' });
    dispatchEvent('chat_run_ended', { requestId: 'task_request_1', sessionId: 's1' });
    // A read begun before the end does not hold it.
    settleOutsideRuns('s1', before);
    expect(runOfSession('s1')?.requestId).toBe('task_request_1');
    // Its own read taken back for a newer one: still shown.
    reads[0](null);
    await settled();
    expect(runOfSession('s1')?.requestId).toBe('task_request_1');
    settleOutsideRuns('s1', endsSoFar());
    expect(runOfSession('s1')).toBeNull();
  });

  it('leaves its own runs to their command\'s answer, whatever the end event says', async () => {
    const running = send();
    const requestId = posted[0].args.requestId as string;
    dispatchEvent('chat_run_ended', { requestId, sessionId: 's1' });
    expect(runOfSession('s1')?.requestId).toBe(requestId);
    posted[0].resolve({ messages: [], replacedId: null, userMessages: 1 });
    await running;
    expect(runOfSession('s1')).toBeNull();
  });
});
