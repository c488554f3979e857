// @vitest-environment jsdom
// The open conversation's history when a task's or channel's reply ends just
// before the user's own: the read its end started is not taken back by the
// turn's answer, the turn is folded into what it reads, and the task's live
// reply stays in view until a read that holds its stored copy has landed.

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { dispatchEvent, resetListenersForTesting } from '../../bridge';
import type { JsonRecord } from '../../lib/records';
import { allRuns, installRunStore, resetRunsForTesting, startPageRun } from '../../lib/runs/runStore';
import type { CommandState } from '../../lib/useCommand';
import type { HistoryView } from './sessionHistory';
import { useSessionHistory } from './useSessionHistory';

interface Posted {
  kind: string;
  name: string;
  args: Record<string, unknown>;
  resolve: (value: unknown) => void;
}

let posted: Posted[];
let shown: CommandState<HistoryView> = { status: 'loading' };
let root: HTMLElement;

const settled = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));

function take(name: string): Posted {
  const at = posted.findIndex((p) => p.name === name);
  expect(at, `a call of ${name}`).toBeGreaterThanOrEqual(0);
  return posted.splice(at, 1)[0];
}

function Probe({ sessionId }: { sessionId: string }) {
  shown = useSessionHistory(sessionId).state;
  return null;
}

const message = (id: string, role: string, createdAt: number): JsonRecord => ({ id, role, content: id, createdAt });
const ids = () => (shown.status === 'ready' ? shown.data.messages.map((m) => m.id) : null);
const payload = (messages: JsonRecord[]) => ({ messages, summary: null, status: null, hasMoreMessages: false });

function delta(requestId: string, fields: Record<string, unknown>): void {
  dispatchEvent('chat_delta', { requestId, sessionId: 's1', delta: '', done: false, error: null, status: null, skillName: null, phase: null, detail: null, speakable: null, ...fields });
}

/** A reply the program writes for a task or channel: it streams, ends, and the program says it is over. */
function outsideReply(requestId: string, kind: string): void {
  delta(requestId, { delta: `${requestId} answer`, seq: 1, kind });
  delta(requestId, { done: true, seq: 2, kind });
  dispatchEvent('chat_run_ended', { requestId, sessionId: 's1' });
}

const [u0, a0] = [message('u0', 'user', 1), message('a0', 'assistant', 2)];
const u2 = message('u2', 'user', 3); // the user's question
const [u1, a1] = [message('u1', 'user', 4), message('a1', 'assistant', 5)]; // the task's
const a2 = message('a2', 'assistant', 6); // the user's reply, stored last
const [u3, a3] = [message('u3', 'user', 7), message('a3', 'assistant', 8)]; // a channel's

beforeEach(async () => {
  posted = [];
  resetListenersForTesting();
  resetRunsForTesting();
  (window as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      veltrin: {
        postMessage: (message: { kind: string; name?: string; text?: string }) =>
          new Promise((resolve) => {
            const args = message.text ? JSON.parse(message.text).args : {};
            posted.push({ kind: message.kind, name: message.name ?? '', args, resolve });
          }),
      },
    },
  };
  installRunStore();
  take('list_live_replies').resolve([]);
  root = document.createElement('div');
  act(() => render(<Probe sessionId="s1" />, root));
  take('get_initial_session_payload').resolve(payload([u0, a0]));
  await settled();
  expect(ids()).toEqual(['u0', 'a0']);
});

afterEach(() => {
  act(() => render(null, root));
  delete (window as unknown as { webkit?: unknown }).webkit;
});

describe('a turn merged beside replies of the program\'s own', () => {
  it('shows a task\'s reply that ended just before the user\'s own', async () => {
    const sending = startPageRun({ sessionId: 's1', command: 'send_message', args: { sessionId: 's1', content: 'q' }, userText: 'q', busyText: 'busy' });
    const send = take('send_message');
    outsideReply('task_request_1', 'task');
    const read = take('get_initial_session_payload');
    // The user's reply answers about 0.1 s later, before the task's read lands.
    send.resolve({ messages: [u2, a2], replacedId: null, userMessages: 2 });
    await sending;
    await settled();
    expect(posted.filter((p) => p.kind === 'drop')).toEqual([]);
    expect(ids()).toEqual(['u0', 'a0', 'u2', 'a2']);
    expect(allRuns().map((run) => run.requestId)).toEqual(['task_request_1']);
    // Read before the user's reply was stored: the turn is folded in again.
    read.resolve(payload([u0, a0, u2, u1, a1]));
    await settled();
    expect(ids()).toEqual(['u0', 'a0', 'u2', 'u1', 'a1', 'a2']);
    expect(allRuns()).toEqual([]);
  });

  it('keeps a reply whose read a newer one took back until the newer one lands', async () => {
    outsideReply('task_request_1', 'task');
    take('get_initial_session_payload');
    outsideReply('channel_request_2', 'channel');
    const newer = take('get_initial_session_payload');
    await settled();
    expect(posted.filter((p) => p.kind === 'drop')).toHaveLength(1);
    expect(allRuns().map((run) => run.requestId).sort()).toEqual(['channel_request_2', 'task_request_1']);
    newer.resolve(payload([u0, a0, u1, a1, u3, a3]));
    await settled();
    expect(ids()).toEqual(['u0', 'a0', 'u1', 'a1', 'u3', 'a3']);
    expect(allRuns()).toEqual([]);
  });
});
