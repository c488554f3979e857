import { beforeAll, describe, expect, it, vi } from 'vitest';
import type { EndMessage, ParsedMessage, PartMessage } from './answerWorker';

const posted: ParsedMessage[] = [];
const scope: { onmessage: ((event: { data: PartMessage | EndMessage }) => void) | null; postMessage: (m: ParsedMessage) => void } = {
  onmessage: null,
  postMessage: (message) => posted.push(message),
};

beforeAll(async () => {
  vi.stubGlobal('self', scope);
  await import('./answerWorker');
});

const send = (data: PartMessage | EndMessage) => scope.onmessage?.({ data });

describe('the worker that parses long answers', () => {
  it('joins parts that came in any order, per answer, keeping the order of keys', () => {
    const text = JSON.stringify({ zeta: '中文 😀', alpha: [1, 2] });
    send({ job: 1, index: 1, text: text.slice(10) });
    send({ job: 2, index: 0, text: '"other"' });
    send({ job: 1, index: 0, text: text.slice(0, 10) });
    send({ job: 1, parts: 2 });
    send({ job: 2, parts: 1 });
    expect(posted.map((m) => m.job)).toEqual([1, 2]);
    const first = posted[0] as { value: Record<string, unknown> };
    expect(Object.keys(first.value)).toEqual(['zeta', 'alpha']);
    expect(JSON.stringify(first.value)).toBe(text);
    expect(posted[1]).toEqual({ job: 2, value: 'other' });
  });

  it('says so when a part is missing or the text is not JSON', () => {
    posted.length = 0;
    send({ job: 3, index: 0, text: '[1,' });
    send({ job: 3, index: 2, text: '3]' });
    send({ job: 3, parts: 3 });
    send({ job: 4, index: 0, text: 'not json' });
    send({ job: 4, parts: 1 });
    expect(posted).toEqual([
      { job: 3, error: 'the answer came in 2 of its 3 parts' },
      { job: 4, error: 'The program answered with text that is not JSON: not json' },
    ]);
  });
});
