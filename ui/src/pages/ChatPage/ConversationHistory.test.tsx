// @vitest-environment jsdom
// The hand-over from the live reply to its stored copy, in a DOM: the stored
// messages take over the live items' elements (the rendered Markdown among
// them is kept, not drawn again) and the view stays where the reader left it.

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { JsonRecord } from '../../lib/records';
import type { ActiveRun } from '../../lib/runs/runStore';
import { ConversationHistory } from './ConversationHistory';
import type { RunView } from './runView';
import type { SessionHistory } from './useSessionHistory';

// jsdom lays nothing out: the scroller shows 600 px, every message is 100 px
// tall, and the scroll position is kept within the list's height.
const VIEW_HEIGHT = 600;
const ITEM_HEIGHT = 100;
const tops = new WeakMap<Element, number>();

function scrollHeightOf(element: Element): number {
  const list = element.querySelector<HTMLElement>('.chat-window');
  return Math.max(VIEW_HEIGHT, list ? parseFloat(list.style.height) || 0 : 0);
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
      return this.classList.contains('chat-message') ? ITEM_HEIGHT : 0;
    },
  });
  Object.defineProperty(Element.prototype, 'scrollTop', {
    configurable: true,
    get(this: Element) {
      return tops.get(this) ?? 0;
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
    requestId,
    sessionId: 's1',
    text,
    speakable: '',
    steps: [],
    streamDone: false,
    stopping: false,
    error: null,
    outcome: null,
    incomplete: false,
    deltaCount: 1,
    startedAt: 1_700_000_000_000,
    origin: 'page',
    kind: 'send',
    userText: 'What next?',
    attachments: [],
    ...changes,
  };
}

let root: HTMLElement;

function show(messages: JsonRecord[], run: ActiveRun | null): void {
  act(() => {
    render(<ConversationHistory history={history(messages)} view={VIEW} onOpenSettings={() => undefined} run={run} />, root);
  });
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
  root = document.createElement('div');
  document.body.append(root);
});

afterEach(() => {
  act(() => render(null, root));
  root.remove();
});

/** Streams `text` into the list as the run `requestId`, ending with the final delta. */
function stream(before: JsonRecord[], requestId: string, text: string, end: Partial<ActiveRun> = {}): ActiveRun {
  show(before, liveRun(requestId, text.slice(0, 20)));
  const done = liveRun(requestId, text, { streamDone: true, ...end });
  show(before, done);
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
