import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  MAX_NESTING_DEPTH, NOT_JSON_TEXT, NOT_WANTED_TEXT, PARTS_IN_FLIGHT, PART_UNITS, TOO_DEEP_TEXT, dispatchEvent, emit, errorText, installBridge, invoke, listen, resetListenersForTesting, windowAction,
} from './bridge';

type Posted = { kind: string; [key: string]: unknown };

function fakeHost(answer: (message: Posted) => Promise<unknown>) {
  const posted: Posted[] = [];
  const host: Record<string, unknown> = {
    webkit: {
      messageHandlers: {
        veltrin: {
          postMessage: (message: Posted) => {
            posted.push(message);
            return answer(message);
          },
        },
      },
    },
  };
  vi.stubGlobal('window', host);
  return { host, posted };
}

beforeEach(() => resetListenersForTesting());
afterEach(() => vi.unstubAllGlobals());

describe('invoke', () => {
  it('posts one invoke message and resolves with the command value', async () => {
    const { posted } = fakeHost(async () => '[{"id":"agent_1"}]');
    await expect(invoke('list_agents')).resolves.toEqual([{ id: 'agent_1' }]);
    await expect(invoke('rename_session', { sessionId: 's1', title: 'Hi' })).resolves.toEqual([{ id: 'agent_1' }]);
    expect(posted).toEqual([
      { kind: 'invoke', name: 'list_agents', text: '{"kind":"invoke","name":"list_agents","args":{}}' },
      {
        kind: 'invoke',
        name: 'rename_session',
        text: '{"kind":"invoke","name":"rename_session","args":{"sessionId":"s1","title":"Hi"}}',
      },
    ]);
  });

  it('refuses arguments JSON cannot write with the program\'s text, without posting them', async () => {
    const { posted } = fakeHost(async () => 'null');
    await expect(invoke('save_channel', { v: 10n })).rejects.toBe(NOT_JSON_TEXT);
    expect(posted).toHaveLength(0);
  });

  it('sends a long text as an upload in parts, a few at a time, so a later call waits for those at most', async () => {
    const answers: Array<() => void> = [];
    const { posted } = fakeHost((message) => new Promise((resolve) => {
      answers.push(() => resolve(message.kind === 'part' ? 'null' : JSON.stringify(message.name)));
    }));
    // A pair of surrogates (an emoji) right where a part would end.
    const head = 'x'.repeat(PART_UNITS - '{"kind":"invoke","name":"create_knowledge","args":{"c":"'.length - 1);
    const content = `${head}😀${'word '.repeat(PART_UNITS / 4)}`;
    const big = invoke('create_knowledge', { c: content });
    const stop = invoke('cancel_generation', { requestId: 'r' });
    expect(posted.map((m) => m.kind + (m.kind === 'invoke' ? `:${String(m.name)}` : ''))).toEqual([
      'invoke:create_knowledge', ...Array(PARTS_IN_FLIGHT).fill('part'), 'invoke:cancel_generation',
    ]);
    while (answers.length > 0) {
      answers.shift()!();
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    await expect(big).resolves.toBe('create_knowledge');
    await expect(stop).resolves.toBe('cancel_generation');

    const upload = posted[0].upload as string;
    const parts = posted.filter((m) => m.kind === 'part');
    expect(parts.every((m) => m.upload === upload)).toBe(true);
    expect(parts.map((m) => m.last)).toEqual([...parts.slice(1).map(() => false), true]);
    expect(parts.every((m) => (m.text as string).length <= PART_UNITS)).toBe(true);
    // Each part is whole text on its own: none starts with the second half of a pair.
    expect(parts.some((m) => /^[\uDC00-\uDFFF]/.test(m.text as string))).toBe(false);
    expect(parts.map((m) => m.text).join('')).toBe(JSON.stringify({ kind: 'invoke', name: 'create_knowledge', args: { c: content } }));
  });

  it('takes a long answer in parts, a few at a time, with other answers between them', async () => {
    const text = JSON.stringify({ zeta: ['中文 😀', 'x'.repeat(40)], alpha: 1 });
    const pieces = [text.slice(0, 9), text.slice(9, 30), text.slice(30)];
    const answers: Array<() => void> = [];
    const { posted } = fakeHost((message) => new Promise((resolve) => {
      answers.push(() => {
        if (message.kind === 'answer-part') resolve(pieces[message.index as number]);
        else resolve(message.name === 'list_knowledge' ? { answer: 'answer-7', parts: pieces.length } : '"stopped"');
      });
    }));
    const big = invoke<Record<string, unknown>>('list_knowledge');
    answers.shift()!();
    await new Promise((resolve) => setTimeout(resolve, 0));
    const stop = invoke('cancel_generation', { requestId: 'r' });
    const asked = () => posted.map((m) => (m.kind === 'answer-part' ? `part ${String(m.index)}` : String(m.name)));
    expect(asked()).toEqual(['list_knowledge', ...Array.from({ length: PARTS_IN_FLIGHT }, (_, i) => `part ${i}`), 'cancel_generation']);
    while (answers.length > 0) {
      answers.shift()!();
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    await expect(stop).resolves.toBe('stopped');
    const record = await big;
    expect(JSON.stringify(record)).toBe(text);
    expect(Object.keys(record)).toEqual(['zeta', 'alpha']);
    expect(posted.filter((m) => m.kind === 'answer-part').every((m) => m.answer === 'answer-7')).toBe(true);
    expect(asked().filter((m) => m.startsWith('part'))).toEqual(['part 0', 'part 1', 'part 2']);
  });

  it('rejects with the program\'s text when a part of a long answer cannot be had, asking for no more', async () => {
    const { posted } = fakeHost(async (message) => {
      if (message.kind !== 'answer-part') return { answer: 'answer-1', parts: 5 };
      if (message.index === 0) return '[';
      throw 'no answer answer-1 is waiting to be taken';
    });
    await expect(invoke('list_knowledge')).rejects.toBe('no answer answer-1 is waiting to be taken');
    expect(posted.filter((m) => m.kind === 'answer-part').length).toBeLessThanOrEqual(PARTS_IN_FLIGHT + 1);
  });

  it('takes back a call whose answer is no longer wanted, whatever stage it is at', async () => {
    const answers: Array<() => void> = [];
    const { posted } = fakeHost((message) => new Promise((resolve) => {
      answers.push(() => {
        if (message.kind === 'answer-part') resolve('"x"');
        else if (message.kind === 'drop') resolve('null');
        else resolve(message.name === 'list_messages' ? { answer: 'answer-3', parts: 4 } : '"small"');
      });
    }));
    const flush = async () => {
      while (answers.length > 0) {
        answers.shift()!();
        await new Promise((resolve) => setTimeout(resolve, 0));
      }
    };
    // Not yet answered: the call is named, the abort names it again, and the promise gives up at once.
    const waiting = new AbortController();
    const before = invoke('get_initial_session_payload', { sessionId: 'a' }, { signal: waiting.signal });
    waiting.abort();
    await expect(before).rejects.toBe(NOT_WANTED_TEXT);
    const call = posted[0].call as string;
    expect(typeof call).toBe('string');
    expect(posted[1]).toEqual({ kind: 'drop', call });
    // Its answer, when it comes, goes nowhere.
    await flush();

    // Taking a long answer: no more parts are asked for, and the program lets the rest go.
    posted.length = 0;
    const taking = new AbortController();
    const long = invoke('list_messages', { sessionId: 'a' }, { signal: taking.signal });
    answers.shift()!();
    await new Promise((resolve) => setTimeout(resolve, 0));
    taking.abort();
    await expect(long).rejects.toBe(NOT_WANTED_TEXT);
    await flush();
    expect(posted.filter((m) => m.kind === 'answer-part').length).toBeLessThanOrEqual(PARTS_IN_FLIGHT);
    expect(posted.filter((m) => m.kind === 'drop')).toEqual([{ kind: 'drop', answer: 'answer-3' }]);

    // A call without a signal carries no id, and one aborted before it leaves is never posted.
    posted.length = 0;
    const plain = invoke('list_sessions');
    await flush();
    await expect(plain).resolves.toBe('small');
    expect(posted[0].call).toBeUndefined();
    const gone = new AbortController();
    gone.abort();
    await expect(invoke('list_sessions', {}, { signal: gone.signal })).rejects.toBe(NOT_WANTED_TEXT);
    expect(posted).toHaveLength(1);
  });

  it.each([
    ['a string', 'command `list_tasks` is not available yet'],
    ['an Error', new Error('missing key sessionId')],
    ['an object with a message', { message: 'poisoned lock: another task failed inside' }],
  ])('rejects with the error text when the program rejects with %s', async (_what, reason) => {
    fakeHost(() => Promise.reject(reason));
    const expected = typeof reason === 'string' ? reason : (reason as { message: string }).message;
    await expect(invoke('list_tasks')).rejects.toBe(expected);
  });

  it('resolves null and falsy values unchanged', async () => {
    fakeHost(async (message) => JSON.stringify(JSON.parse(message.text as string).args.v));
    await expect(invoke('delete_task', { v: null })).resolves.toBeNull();
    await expect(invoke('delete_task', { v: 0 })).resolves.toBe(0);
    await expect(invoke('delete_task', { v: false })).resolves.toBe(false);
    await expect(invoke('delete_task', { v: '' })).resolves.toBe('');
  });

  it('reads the answer text so records keep the order the program wrote', async () => {
    const text = '{"id":"session_1","agentId":"a","agentName":"n","title":"t","createdAt":1,"updatedAt":2,"channelSource":null}';
    fakeHost(async () => text);
    const record = await invoke<Record<string, unknown>>('create_session', { agentId: 'a' });
    expect(Object.keys(record)).toEqual(['id', 'agentId', 'agentName', 'title', 'createdAt', 'updatedAt', 'channelSource']);
    expect(JSON.stringify(record)).toBe(text);
  });

  it('rejects with a text when the answer is not JSON', async () => {
    fakeHost(async () => 'not json');
    await expect(invoke('list_tasks')).rejects.toContain('not JSON');
  });

  it('refuses arguments nested deeper than the program reads, without posting them', async () => {
    const { posted } = fakeHost(async () => JSON.stringify('posted'));
    const nest = (depth: number): unknown => {
      let value: unknown = 1;
      for (let i = 0; i < depth; i += 1) value = i % 2 ? [value] : { k: value };
      return value;
    };
    // The message adds two levels of its own ({ args: { v: ... } }).
    await expect(invoke('save_channel', { v: nest(MAX_NESTING_DEPTH - 2) })).resolves.toBe('posted');
    await expect(invoke('save_channel', { v: nest(MAX_NESTING_DEPTH - 1) })).rejects.toBe(TOO_DEEP_TEXT);
    await expect(invoke('save_channel', { v: nest(100000) })).rejects.toBe(TOO_DEEP_TEXT);
    // A value met twice is no deeper for it; a cycle JSON cannot write at all.
    const shared = { leaf: 1 };
    await expect(invoke('save_channel', { v: { a: shared, b: shared } })).resolves.toBe('posted');
    const cyclic: Record<string, unknown> = { a: shared };
    cyclic.self = cyclic;
    await expect(invoke('save_channel', { v: cyclic })).rejects.toBe(NOT_JSON_TEXT);
    expect(posted).toHaveLength(2);
  });

  it('outside the app rejects with a text that names the command', async () => {
    vi.stubGlobal('window', {});
    const reason = await invoke('list_agents').catch((error: unknown) => error);
    expect(typeof reason).toBe('string');
    expect(reason).toContain('`list_agents`');
    expect(reason).toContain('desktop app');
  });
});

describe('emit and window actions', () => {
  it('carry their own message kinds and resolve with null', async () => {
    const { posted } = fakeHost(async () => 'null');
    await expect(emit('boot-ready')).resolves.toBeNull();
    await expect(windowAction('focus')).resolves.toBeNull();
    expect(posted).toEqual([
      { kind: 'emit', event: 'boot-ready', payload: null },
      { kind: 'window', action: 'focus' },
    ]);
  });

  it('reject outside the app', async () => {
    vi.stubGlobal('window', {});
    await expect(emit('boot-ready')).rejects.toContain('boot-ready');
    await expect(windowAction('show')).rejects.toContain('show');
  });
});

describe('events', () => {
  it('reach every listener of their name, in subscription order, and no other', () => {
    const seen: string[] = [];
    listen('chat_delta', (p) => seen.push(`a:${JSON.stringify(p)}`));
    listen('task_run_event', () => seen.push('other'));
    listen('chat_delta', (p) => seen.push(`b:${JSON.stringify(p)}`));
    dispatchEvent('chat_delta', { delta: 'hi' });
    expect(seen).toEqual(['a:{"delta":"hi"}', 'b:{"delta":"hi"}']);
  });

  it('keep going past a listener that throws', () => {
    const seen: number[] = [];
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    listen('e', () => seen.push(1));
    listen('e', () => {
      throw new Error('broken listener');
    });
    listen('e', () => seen.push(3));
    dispatchEvent('e', null);
    expect(seen).toEqual([1, 3]);
    expect(quiet).toHaveBeenCalledOnce();
  });

  it('unlisten removes exactly its own subscription, once', () => {
    const callback = vi.fn();
    const first = listen('e', callback);
    listen('e', callback);
    first();
    first();
    dispatchEvent('e', 1);
    expect(callback).toHaveBeenCalledTimes(1);
  });

  it('a listener removed while an event is delivered still gets that event, not the next', () => {
    const late = vi.fn();
    let stopLate = () => {};
    listen('e', () => stopLate());
    stopLate = listen('e', late);
    dispatchEvent('e', 'first');
    dispatchEvent('e', 'second');
    expect(late.mock.calls).toEqual([['first']]);
  });
});

describe('installBridge', () => {
  it('publishes window.veltrin and routes window.__veltrinEvent to listeners', async () => {
    const { host, posted } = fakeHost(async () => '"en"');
    installBridge();
    const api = host.veltrin as { invoke: (n: string, a?: object) => Promise<unknown>; listen: typeof listen };
    const fanOut = host.__veltrinEvent as (event: string, payload: unknown) => void;

    await expect(api.invoke('get_ui_language')).resolves.toBe('en');
    expect(posted[0]).toEqual({
      kind: 'invoke', name: 'get_ui_language', text: '{"kind":"invoke","name":"get_ui_language","args":{}}',
    });

    const got = vi.fn();
    const stop = api.listen('task_run_event', got);
    fanOut('task_run_event', { taskId: 't1' });
    stop();
    fanOut('task_run_event', { taskId: 't2' });
    expect(got.mock.calls).toEqual([[{ taskId: 't1' }]]);
  });
});

describe('errorText', () => {
  it.each([
    ['plain', 'plain'],
    [new Error('boom'), 'boom'],
    [{ message: 'from object' }, 'from object'],
    [42, '42'],
  ])('reads %j as %j', (reason, expected) => {
    expect(errorText(reason)).toBe(expected);
  });
});
