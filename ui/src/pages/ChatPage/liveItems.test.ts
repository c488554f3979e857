import { describe, expect, it } from 'vitest';
import type { JsonRecord } from '../../lib/records';
import { handOver, liveKeys } from './liveItems';

const m = (id: string, role: 'user' | 'assistant'): JsonRecord => ({ id, role, content: id });
const SEND = liveKeys('r', true);
const REGENERATE = liveKeys('r', false);

describe('which stored messages take over a finished run', () => {
  it.each([
    { name: 'a sent message and its reply', messages: [m('u0', 'user'), m('a0', 'assistant'), m('u1', 'user'), m('a1', 'assistant')], lastBefore: 'a0', keys: SEND,
      taken: [['a1', SEND.reply], ['u1', SEND.sent]] },
    { name: 'the first exchange of a conversation', messages: [m('u1', 'user'), m('a1', 'assistant')], lastBefore: '', keys: SEND,
      taken: [['a1', SEND.reply], ['u1', SEND.sent]] },
    { name: 'a regeneration: only the reply', messages: [m('u0', 'user'), m('a0b', 'assistant')], lastBefore: 'u0', keys: REGENERATE,
      taken: [['a0b', REGENERATE.reply]] },
    { name: 'a run that stored only the sent message', messages: [m('a0', 'assistant'), m('u1', 'user')], lastBefore: 'a0', keys: SEND,
      taken: [['u1', SEND.sent]] },
    { name: 'nothing stored: older messages are never taken', messages: [m('u0', 'user'), m('a0', 'assistant')], lastBefore: 'a0', keys: SEND,
      taken: [] },
    { name: 'a list read again without the message drawn before the run', messages: [m('u5', 'user'), m('a5', 'assistant')], lastBefore: 'a0', keys: SEND,
      taken: [] },
  ])('$name', ({ messages, lastBefore, keys, taken }) => {
    expect(handOver(messages, lastBefore, keys)).toEqual(taken);
  });
});
