import { describe, expect, it } from 'vitest';
import {
  gaugeLevel,
  isMemorySaveDue,
  isNearEnd,
  oldestCreatedAt,
  prependOlder,
  readCompressionEvent,
  readInitialPayload,
  readPage,
  readStatus,
  scrollTopAfterPrepend,
  shouldLoadOlder,
  withTurn,
  wrappedLines,
} from './sessionHistory';

const status = {
  sessionId: 's1',
  estimatedPromptChars: 25200,
  triggerChars: 36000,
  percent: 70,
  totalMessages: 30,
  recentMessageCount: 20,
  pendingCompressMessages: 8,
  compressedMessages: 2,
  summaryChars: 1200,
  willCompress: false,
  nearLimit: true,
  reason: 'Context is still within the safe range.',
};

const summary = {
  sessionId: 's1',
  summary: '## Current Task\nShip it',
  coveredUntilMessageId: 'm2',
  coveredUntilCreatedAt: 1001,
  sourceMessageCount: 2,
  updatedAt: 5000,
};

describe('initial payload and pages', () => {
  it('reads the payload the program answers', () => {
    const view = readInitialPayload({
      messages: [{ id: 'm3', createdAt: 3 }, { id: 'm4', createdAt: 4 }],
      summary,
      status,
      hasMoreMessages: true,
    });
    expect(view.messages.map((m) => m.id)).toEqual(['m3', 'm4']);
    expect(view.summary).toEqual({ summary: summary.summary, sourceMessageCount: 2, coveredUntilCreatedAt: 1001, updatedAt: 5000 });
    expect(view.status?.percent).toBe(70);
    expect(view.status?.nearLimit).toBe(true);
    expect(view.hasMore).toBe(true);
  });

  it.each([
    ['nothing', null],
    ['an array', []],
    ['a summary without text', { messages: [], summary: { summary: '  ' }, status: null, hasMoreMessages: false }],
  ])('stays empty for %s', (_name, value) => {
    const view = readInitialPayload(value);
    expect(view).toEqual({ messages: [], summary: null, status: null, hasMore: false });
  });

  it('caps the gauge at 100 and reads missing figures as 0', () => {
    expect(readStatus({ percent: 140 })?.percent).toBe(100);
    expect(readStatus({ percent: 10 })?.estimatedPromptChars).toBe(0);
    expect(readStatus({ reason: 'no percent' })).toBeNull();
  });

  it('prepends an older page without showing a message twice', () => {
    const shown = [{ id: 'c' }, { id: 'd' }];
    const page = readPage({ messages: [{ id: 'a' }, { id: 'b' }, { id: 'c' }], hasMore: false });
    expect(prependOlder(shown, page.messages).map((m) => m.id)).toEqual(['a', 'b', 'c', 'd']);
    expect(page.hasMore).toBe(false);
    expect(oldestCreatedAt([{ id: 'a', createdAt: 17 }])).toBe(17);
    expect(oldestCreatedAt([])).toBeNull();
  });
});

describe('scrolling back', () => {
  it.each([
    [0, true, false, true],
    [64, true, false, true],
    [65, true, false, false],
    [0, false, false, false],
    [0, true, true, false],
  ])('top %d, more %s, busy %s: load %s', (top, more, busy, expected) => {
    expect(shouldLoadOlder(top, more, busy)).toBe(expected);
  });

  it('keeps the message being read in place after a prepend', () => {
    expect(scrollTopAfterPrepend(10, 1000, 1600)).toBe(610);
    expect(scrollTopAfterPrepend(0, 1000, 1000)).toBe(0);
  });
});

describe('following the end', () => {
  it('counts as at the end within the margin only', () => {
    expect(isNearEnd(552, 1000, 400)).toBe(true);
    expect(isNearEnd(551, 1000, 400)).toBe(false);
  });

  const turn = (messages: Record<string, unknown>[], replacedId: string | null = null) => ({ messages, replacedId, userMessages: 0 });

  it('adds what a turn stored to what is shown, keeping older pages to load, summary and gauge', () => {
    const shown = readInitialPayload({
      messages: [{ id: 'm1', createdAt: 1 }, { id: 'm2', createdAt: 2 }], summary: { summary: 'S' }, status, hasMoreMessages: true,
    });
    const answered = withTurn(shown, turn([{ id: 'm3', createdAt: 3 }, { id: 'm4', createdAt: 4 }]));
    expect(answered.messages.map((m) => m.id)).toEqual(['m1', 'm2', 'm3', 'm4']);
    expect(answered.messages[0]).toBe(shown.messages[0]);
    expect(answered.hasMore).toBe(true);
    expect(answered.summary?.summary).toBe('S');
    expect(answered.status).toEqual(shown.status);
    // A message stored meanwhile by another run keeps its place in time.
    const between = withTurn(shown, turn([{ id: 'q', createdAt: 1.5 }]));
    expect(between.messages.map((m) => m.id)).toEqual(['m1', 'q', 'm2']);
    expect(withTurn(undefined, turn([]))).toEqual({ messages: [], summary: null, status: null, hasMore: false });
  });

  it('takes away the reply a regeneration replaced and keeps the shown copy of an unchanged message', () => {
    const question = { id: 'q', role: 'user', content: 'Hi', attachments: [{ name: 'a.txt' }], createdAt: 1 };
    const old = { id: 'r1', role: 'assistant', content: 'Hello', createdAt: 2 };
    const shown = withTurn(undefined, turn([question, old]));
    const again = withTurn(shown, turn([{ id: 'r2', role: 'assistant', content: 'Hello again', createdAt: 3 }], 'r1'));
    expect(again.messages.map((m) => m.id)).toEqual(['q', 'r2']);
    expect(again.messages[0]).toBe(question);
    const same = withTurn(shown, turn([{ ...question, attachments: [{ name: 'a.txt' }] }]));
    expect(same.messages[0]).toBe(question);
    const changed = withTurn(shown, turn([{ ...question, attachments: [] }]));
    expect(changed.messages[0]).not.toBe(question);
    expect(changed.messages).toHaveLength(2);
  });
});

describe('gauge and compression events', () => {
  it.each([
    [{ ...status, willCompress: true, reason: 'Context usage is above 75%; it will be compressed after this reply.' }, 'due'],
    // 70% and near the limit, but the words say it is safe: the colour agrees with them.
    [status, 'ok'],
    [{ ...status, percent: 90, reason: 'Message count has not reached the auto-compression threshold (current 4, minimum 18).' }, 'ok'],
    [{ ...status, nearLimit: false }, 'ok'],
  ])('level of %#', (value, level) => {
    expect(gaugeLevel(readStatus(value)!)).toBe(level);
  });

  it('takes only events of its own session', () => {
    const started = { sessionId: 's1', status: 'started', summary: null, error: null, detail: 'preparing' };
    expect(readCompressionEvent(started, 's1')).toEqual({ phase: 'started', summary: null, message: 'preparing' });
    expect(readCompressionEvent(started, 's2')).toBeNull();
    expect(readCompressionEvent({ ...started, status: 'queued' }, 's1')).toBeNull();
    const failed = { sessionId: 's1', status: 'failed', summary: null, error: 'HTTP 401 Unauthorized: x', detail: null };
    expect(readCompressionEvent(failed, 's1')?.message).toBe('HTTP 401 Unauthorized: x');
    const completed = { sessionId: 's1', status: 'completed', summary, error: null, detail: 'done' };
    expect(readCompressionEvent(completed, 's1')?.summary?.sourceMessageCount).toBe(2);
  });
});

describe('memory saves after a reply', () => {
  it.each([
    [0, false],
    [1, false],
    [3, true],
    [4, false],
    [6, true],
  ])('%d user messages: due %s', (users, due) => {
    expect(isMemorySaveDue(users)).toBe(due);
  });
});

describe('lines counted for a first guess of a message height', () => {
  const naive = (content: string) => content.split('\n').reduce((lines, line) => lines + Math.max(1, Math.ceil(line.length / 72)), 0);
  it.each(['', 'one line', 'a\nb\n\nc\n', `${'x'.repeat(150)}\nshort\n${'y'.repeat(72)}`, '\n\n\n'])('counts %j as every line wrapped at 72', (content) => {
    expect(wrappedLines(content, 400)).toBe(Math.min(naive(content), 400));
  });

  it.each([
    ['many short lines', 'line\n'.repeat(100_000)],
    ['one endless line', 'z'.repeat(1_000_000)],
  ])('stops at the limit for %s', (_name, content) => {
    expect(wrappedLines(content, 400)).toBe(400);
    expect(wrappedLines(content, 7)).toBe(7);
  });
});
