import { describe, expect, it } from 'vitest';
import { applyDelta, canSend, isSendKey, newRequestId, readDelta, startStream, type ChatDelta } from './stream';

function run(deltas: ChatDelta[], requestId = 'r1') {
  return deltas.reduce(applyDelta, startStream(requestId));
}

describe('reply stream', () => {
  it('joins the pieces of its own request and ignores other requests', () => {
    const state = run([
      { requestId: 'r1', delta: 'Hel' },
      { requestId: 'r2', delta: 'XX' },
      { requestId: 'r1', delta: 'lo' },
    ]);
    expect(state.text).toBe('Hello');
  });

  it('shows the latest progress step until text arrives', () => {
    const steps = run([{ requestId: 'r1', status: 'Searching', skillName: 'web_search', detail: '' }]);
    expect(steps.status).toBe('Searching · web_search');
    expect(applyDelta(steps, { requestId: 'r1', delta: 'Found it' }).status).toBe('');
    expect(applyDelta(steps, { requestId: 'r1', delta: '' }).status).toBe('Searching · web_search');
  });

  it('stops at done and keeps the error', () => {
    const state = run([
      { requestId: 'r1', delta: 'Partial' },
      { requestId: 'r1', done: true, error: 'provider answered 500' },
      { requestId: 'r1', delta: ' late' },
    ]);
    expect(state).toMatchObject({ text: 'Partial', done: true, error: 'provider answered 500' });
  });

  it('reads only payloads that carry a request id', () => {
    expect(readDelta({ requestId: 'r1', delta: 'x' })).toEqual({ requestId: 'r1', delta: 'x' });
    expect(readDelta({ delta: 'x' })).toBeNull();
    expect(readDelta('x')).toBeNull();
    expect(readDelta(null)).toBeNull();
  });
});

describe('composer rules', () => {
  it('names requests with the request prefix', () => {
    expect(newRequestId(() => 'abc')).toBe('request_abc');
    expect(newRequestId()).toMatch(/^request_[0-9a-f-]{36}$/);
  });

  it('sends text or files alone, never while a reply is being written', () => {
    expect(canSend('  hi ', 0, false)).toBe(true);
    expect(canSend(' \n ', 0, false)).toBe(false);
    expect(canSend('', 2, false)).toBe(true);
    expect(canSend('hi', 1, true)).toBe(false);
  });

  it('sends on Enter only', () => {
    expect(isSendKey({ key: 'Enter', shiftKey: false })).toBe(true);
    expect(isSendKey({ key: 'Enter', shiftKey: true })).toBe(false);
    expect(isSendKey({ key: 'Enter', shiftKey: false, isComposing: true })).toBe(false);
    expect(isSendKey({ key: 'a', shiftKey: false })).toBe(false);
  });
});
