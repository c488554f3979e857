// @vitest-environment jsdom
// The hand-over from the live reply to its stored copy, in a DOM: the stored
// messages take over the live items' elements (the rendered Markdown among
// them is kept, not drawn again) and the view stays where the reader left it.

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { JsonRecord } from '../../lib/records';
import { startRun } from '../../lib/runs/runFold';
import type { ActiveRun } from '../../lib/runs/runStore';
import { setLanguage } from '../../i18n';
import { ConversationHistory } from './ConversationHistory';
import type { RunView } from './runView';
import type { SessionHistory } from './useSessionHistory';

// jsdom lays nothing out: the scroller shows 600 px, every message is 100 px
// tall (the reply being written, and the stored copy that takes its element
// over, is `liveHeight`), the drawn messages flow from
// the list's shift and may run past its height as a browser lets them, and the
// scroll position is kept within what there is to scroll.
const VIEW_HEIGHT = 600;
const ITEM_HEIGHT = 100;
const tops = new WeakMap<Element, number>();
let liveHeight = ITEM_HEIGHT;

// An element keeps its height when a stored copy takes it over (its content
// is the same), so whatever was once the reply being written stays that tall.
const wasLive = new WeakSet<Element>();

function heightOf(element: HTMLElement): number {
  if (element.dataset.testid === 'chat-live') wasLive.add(element);
  return wasLive.has(element) ? liveHeight : ITEM_HEIGHT;
}

function scrollHeightOf(element: Element): number {
  const list = element.querySelector<HTMLElement>('.chat-window');
  const ol = element.querySelector<HTMLElement>('.chat-messages');
  const shift = ol ? parseFloat(/translateY\((-?[\d.]+)px\)/.exec(ol.style.transform)?.[1] ?? '0') : 0;
  let drawn = shift;
  for (const item of element.querySelectorAll<HTMLElement>('.chat-message')) drawn += heightOf(item);
  return Math.max(VIEW_HEIGHT, list ? parseFloat(list.style.height) || 0 : 0, drawn);
}

// The elements the list watches for size changes, and a way to report one as
// a browser would after laying it out.
const watched = new Set<Element>();
const watchers = new Set<(entries: ResizeObserverEntry[]) => void>();

class FakeResizeObserver {
  constructor(private readonly callback: (entries: ResizeObserverEntry[]) => void) {
    watchers.add(callback);
  }
  observe(target: Element): void {
    watched.add(target);
  }
  unobserve(target: Element): void {
    watched.delete(target);
  }
  disconnect(): void {
    watchers.delete(this.callback);
  }
}

/**
 * A frame in a browser: the scroll the last render made is reported, then the
 * size of every watched message.
 */
function layOut(): void {
  act(() => {
    root.querySelector('[data-testid=chat-scroll]')?.dispatchEvent(new Event('scroll'));
  });
  const entries = [...watched]
    .filter((target) => target.isConnected)
    .map((target) => ({ target, borderBoxSize: [{ blockSize: heightOf(target as HTMLElement), inlineSize: 0 }] }) as unknown as ResizeObserverEntry);
  act(() => {
    for (const callback of watchers) callback(entries);
  });
}

beforeAll(() => {
  const proto = HTMLElement.prototype;
  Object.defineProperty(proto, 'clientHeight', {
    configurable: true,
    get(this: HTMLElement) {
      return this.dataset.testid === 'chat-scroll' ? VIEW_HEIGHT : 0;
    },
  });
  Object.defineProperty(proto, 'scrollHeight', {
    configurable: true,
    get(this: HTMLElement) {
      return this.dataset.testid === 'chat-scroll' ? scrollHeightOf(this) : 0;
    },
  });
  Object.defineProperty(proto, 'offsetHeight', {
    configurable: true,
    get(this: HTMLElement) {
      return this.classList.contains('chat-message') ? heightOf(this) : 0;
    },
  });
  // Scrolling moves the list up on screen by as much, as in a browser (the
  // list reads its own offset from the two boxes and the scroll position).
  const box = proto.getBoundingClientRect;
  proto.getBoundingClientRect = function (this: HTMLElement) {
    if (!this.classList.contains('chat-window')) return box.call(this);
    const top = -(this.closest<HTMLElement>('[data-testid=chat-scroll]')?.scrollTop ?? 0);
    return { top, bottom: top, left: 0, right: 0, width: 0, height: 0, x: 0, y: top, toJSON: () => ({}) } as DOMRect;
  };
  (window as unknown as { ResizeObserver: unknown }).ResizeObserver = FakeResizeObserver;
  Element.prototype.scrollTo = function (this: Element, options?: ScrollToOptions | number) {
    if (typeof options === 'object' && options.top !== undefined) this.scrollTop = options.top;
  } as Element['scrollTo'];
  Object.defineProperty(Element.prototype, 'scrollTop', {
    configurable: true,
    get(this: Element) {
      // A browser pulls the position back when what there is to scroll shrinks.
      return Math.max(0, Math.min(tops.get(this) ?? 0, this.scrollHeight - this.clientHeight));
    },
    set(this: Element, value: number) {
      tops.set(this, Math.max(0, Math.min(value, this.scrollHeight - this.clientHeight)));
    },
  });
});

const VIEW: RunView = { mode: 'normal', progressCollapsed: true };
const REPLY = '# Plan\n\nFirst **step** and a list:\n\n- one\n- two\n\n```js\nconst x = 1;\n```\n\nLast paragraph.';

function message(id: string, role: 'user' | 'assistant', content: string, extra: JsonRecord = {}): JsonRecord {
  return { id, role, content, createdAt: 1_700_000_000_000, ...extra };
}

/** `pairs` stored exchanges: a question and its answer each. */
function conversation(pairs: number): JsonRecord[] {
  const messages: JsonRecord[] = [];
  for (let i = 0; i < pairs; i++) messages.push(message(`u${i}`, 'user', `question ${i}`), message(`a${i}`, 'assistant', `answer ${i}`));
  return messages;
}

function history(messages: JsonRecord[]): SessionHistory {
  const noop = () => undefined;
  return {
    state: { status: 'ready', data: { messages, summary: null, status: null, hasMore: false } },
    loadingOlder: false,
    olderError: null,
    compression: null,
    loadOlder: noop,
    reload: noop,
    applyAnswer: noop,
  };
}

function liveRun(requestId: string, text: string, changes: Partial<ActiveRun> = {}): ActiveRun {
  return {
    ...startRun(requestId, 's1', 1_700_000_000_000),
    text,
    deltaCount: 1,
    origin: 'page',
    kind: 'send',
    userText: 'What next?',
    attachments: [],
    adopted: false,
    seenSeq: 0,
    source: null,
    catchingUp: false,
    endedSerial: 0,
    ...changes,
  };
}

let root: HTMLElement;

function show(messages: JsonRecord[], run: ActiveRun | null): void {
  act(() => {
    render(<ConversationHistory history={history(messages)} view={VIEW} onOpenSettings={() => undefined} run={run} />, root);
  });
}

/** Draws the list and lets a frame pass over it. */
function frame(messages: JsonRecord[], run: ActiveRun | null): void {
  show(messages, run);
  layOut();
}

const scroller = () => root.querySelector<HTMLElement>('[data-testid=chat-scroll]')!;
const byId = (id: string) => root.querySelector<HTMLElement>(`[data-message-id="${id}"]`);
const liveReply = () => root.querySelector<HTMLElement>('[data-testid=chat-live]');
const liveSent = () => root.querySelector<HTMLElement>('[data-testid=chat-live-sent]');

function scrollTo(top: number): void {
  act(() => {
    scroller().scrollTop = top;
    scroller().dispatchEvent(new Event('scroll'));
  });
}

beforeEach(() => {
  liveHeight = ITEM_HEIGHT;
  root = document.createElement('div');
  document.body.append(root);
});

afterEach(() => {
  act(() => render(null, root));
  root.remove();
});

/** Streams `text` into the list as the run `requestId`, ending with the final delta. */
function stream(before: JsonRecord[], requestId: string, text: string, end: Partial<ActiveRun> = {}): ActiveRun {
  frame(before, liveRun(requestId, text.slice(0, 20)));
  const done = liveRun(requestId, text, { streamDone: true, ...end });
  frame(before, done);
  return done;
}

describe('the stored reply takes over the live one', () => {
  it('keeps the elements and the rendered Markdown, and drops the live marks', () => {
    const before = conversation(1);
    stream(before, 'r1', REPLY);
    const replyElement = liveReply()!;
    const sentElement = liveSent()!;
    const heading = replyElement.querySelector('.markdown h1')!;
    const code = replyElement.querySelector('.markdown pre code')!;
    expect(heading.textContent).toBe('Plan');

    show([...before, message('u1', 'user', 'What next?'), message('a1', 'assistant', REPLY)], null);

    expect(byId('a1')).toBe(replyElement);
    expect(byId('u1')).toBe(sentElement);
    // The same child nodes: the blocks were not written again.
    expect(replyElement.querySelector('.markdown h1')).toBe(heading);
    expect(replyElement.querySelector('.markdown pre code')).toBe(code);
    expect(liveReply()).toBeNull();
    expect(liveSent()).toBeNull();
    expect(replyElement.getAttribute('aria-live')).toBeNull();
    expect(replyElement.querySelector('[data-testid=chat-live-reply]')).toBeNull();
    expect(replyElement.dataset.outcome).toBe('success');
    expect(replyElement.querySelector('.chat-meta [data-testid=chat-copy-message]')).not.toBeNull();
    expect(root.querySelectorAll('.chat-message')).toHaveLength(4);
  });

  it('draws a stored text that differs from the streamed one', () => {
    const before = conversation(1);
    stream(before, 'r1', REPLY);
    const replyElement = liveReply()!;
    show([...before, message('u1', 'user', 'What next?'), message('a1', 'assistant', '# Other\n\nStored text.')], null);
    expect(byId('a1')).toBe(replyElement);
    expect(replyElement.querySelector('.markdown h1')!.textContent).toBe('Other');
    expect(replyElement.querySelector('.markdown pre')).toBeNull();
  });

  it.each([
    {
      name: 'a failed reply',
      end: { error: 'HTTP 500' },
      stored: 'Model call failed, but your message has been saved to the local database. Error: HTTP 500',
      outcome: 'failed',
      shows: '[data-testid=chat-failure]',
    },
    {
      name: 'a stopped reply',
      end: { stopping: true },
      stored: REPLY.slice(0, 30),
      storedExtra: { runSteps: [{ label: 'Writing', status: 'cancelled' }] },
      outcome: 'cancelled',
      shows: '[data-testid=chat-outcome] .badge-warning',
    },
  ])('$name keeps its element and shows how it ended', ({ end, stored, storedExtra, outcome, shows }) => {
    const before = conversation(1);
    stream(before, 'r1', end.error ? '' : stored, end);
    const replyElement = liveReply()!;
    show([...before, message('u1', 'user', 'What next?'), message('a1', 'assistant', stored, storedExtra)], null);
    expect(byId('a1')).toBe(replyElement);
    expect(replyElement.dataset.outcome).toBe(outcome);
    expect(replyElement.querySelector(shows)).not.toBeNull();
    expect(liveReply()).toBeNull();
  });

  it('leaves a reader who scrolled up where they were, and follows the end otherwise', () => {
    const before = conversation(6);
    stream(before, 'r1', REPLY);
    const end = scroller().scrollHeight - VIEW_HEIGHT;
    expect(end).toBe(14 * ITEM_HEIGHT - VIEW_HEIGHT);
    expect(scroller().scrollTop).toBe(end);
    scrollTo(end - 250);
    const replyElement = liveReply()!;

    show([...before, message('u6', 'user', 'What next?'), message('a6', 'assistant', REPLY)], null);
    expect(byId('a6')).toBe(replyElement);
    expect(scroller().scrollTop).toBe(end - 250);

    // Back at the end, the next exchange is followed as it arrives.
    const after = [...before, message('u6', 'user', 'What next?'), message('a6', 'assistant', REPLY)];
    scrollTo(scroller().scrollHeight);
    show(after, liveRun('r2', 'Second'));
    expect(scroller().scrollTop).toBe(scroller().scrollHeight - VIEW_HEIGHT);
  });

  it('hands over a second reply sent right after the first, each to its own message', () => {
    const before = conversation(1);
    stream(before, 'r1', REPLY);
    const first = liveReply()!;
    const afterFirst = [...before, message('u1', 'user', 'What next?'), message('a1', 'assistant', REPLY)];
    show(afterFirst, null);

    // The next question goes out in the render that shows the first answer's list.
    const second = 'Second answer with `code`.';
    show(afterFirst, liveRun('r2', second.slice(0, 6), { userText: 'And then?' }));
    expect(byId('a1')).toBe(first);
    const secondElement = liveReply()!;
    expect(secondElement).not.toBe(first);
    expect(liveSent()!.textContent).toBe('And then?');
    show(afterFirst, liveRun('r2', second, { userText: 'And then?', streamDone: true }));

    show([...afterFirst, message('u2', 'user', 'And then?'), message('a2', 'assistant', second)], null);
    expect(byId('a1')).toBe(first);
    expect(byId('a2')).toBe(secondElement);
    expect(byId('a2')!.querySelector('code')!.textContent).toBe('code');
  });

  it('removes the live reply when the run ends with nothing stored', () => {
    const before = conversation(1);
    stream(before, 'r1', '', { error: 'network down' });
    expect(liveReply()).not.toBeNull();
    show(before, null);
    expect(liveReply()).toBeNull();
    expect(liveSent()).toBeNull();
    expect(root.querySelectorAll('.chat-message')).toHaveLength(2);
  });
});

describe('the reply being written', () => {
  const listHeight = () => parseFloat(root.querySelector<HTMLElement>('.chat-window')!.style.height);
  const atEnd = () => scroller().scrollHeight - VIEW_HEIGHT;

  it('is not measured while it grows, and the view follows it to the end', () => {
    const before = conversation(6);
    liveHeight = 300;
    frame(before, liveRun('r1', 'First'));
    const estimated = listHeight();
    expect(watched.has(liveReply()!)).toBe(false);
    expect(scroller().scrollTop).toBe(atEnd());

    for (const [height, text] of [
      [900, 'First piece and more'],
      [1600, 'First piece and more and more'],
    ] as const) {
      liveHeight = height;
      frame(before, liveRun('r1', text));
      // The list keeps its guess: a growth does not have it draw itself again.
      expect(listHeight()).toBe(estimated);
      expect(scroller().scrollTop).toBe(atEnd());
      expect(scroller().scrollTop).toBeGreaterThan(13 * ITEM_HEIGHT + height - VIEW_HEIGHT - 1);
    }
  });

  it.each([
    { name: 'at the end, the view stays at the end', reading: (end: number) => end, expected: (end: number) => end },
    { name: 'inside the reply, the reader is not moved', reading: (end: number) => end - 700, expected: (end: number) => end - 700 },
  ])('takes its height once finished; $name', ({ reading, expected }) => {
    const before = conversation(6);
    liveHeight = 300;
    frame(before, liveRun('r1', 'First'));
    liveHeight = 1600;
    frame(before, liveRun('r1', REPLY.slice(0, 40)));
    const end = atEnd();
    scrollTo(reading(end));

    frame(before, liveRun('r1', REPLY, { streamDone: true }));
    expect(listHeight()).toBe(13 * ITEM_HEIGHT + 1600);
    expect(watched.has(liveReply()!)).toBe(true);
    expect(scroller().scrollTop).toBe(expected(end));

    // The stored copy takes over the measured element; nothing moves.
    const replyElement = liveReply()!;
    frame([...before, message('u6', 'user', 'What next?'), message('a6', 'assistant', REPLY)], null);
    expect(byId('a6')).toBe(replyElement);
    expect(scroller().scrollTop).toBe(expected(end));
  });
});

describe('a reply the program writes on its own', () => {
  afterEach(() => setLanguage('en'));

  it.each([
    ['en', 'task', 'Written by the program for a scheduled task'],
    ['en', 'channel', 'Written by the program for a channel message'],
    ['en', null, 'Written by the program for a channel message or a scheduled task'],
    ['zh', 'task', '程序正在为定时任务生成回复'],
    ['zh', 'channel', '程序正在为频道消息生成回复'],
  ] as const)('is captioned in %s as whose it is (%s)', (language, source, caption) => {
    setLanguage(language);
    frame(conversation(2), liveRun('task_request_1', 'Auto', { origin: 'outside', kind: 'outside', source, userText: null }));
    expect(liveReply()?.querySelector('.chat-meta')?.textContent).toBe(caption);
  });

  it('is not captioned when it is the user\'s own, taken over across a reload', () => {
    frame(conversation(2), liveRun('request_1', 'Mine', { adopted: true, userText: null }));
    expect(liveReply()?.querySelector('.chat-meta')).toBeNull();
  });
});
