// @vitest-environment jsdom
// A long stored message is drawn a frame at a time up to its beginning,
// folded there, drawn whole the same way when asked, and its copy button
// copies the stored text, not what is drawn. Short messages are drawn at once.

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FIRST_STEP_CHARS } from '../../lib/markdown/StoredText';
import { loadMath } from '../../lib/markdown/math';
import { FOLD_LIMIT } from '../../lib/markdown/stored';
import { Message } from './MessageList';

let root: HTMLElement;
let frames: FrameRequestCallback[] = [];
const copied: string[] = [];

/** Runs the frames asked for so far; answers how many there were. */
function runFrames(): number {
  const due = frames;
  frames = [];
  act(() => due.forEach((frame) => frame(performance.now())));
  return due.length;
}

beforeEach(() => {
  root = document.createElement('div');
  document.body.append(root);
  frames = [];
  copied.length = 0;
  vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => frames.push(callback));
  vi.stubGlobal('cancelAnimationFrame', () => undefined);
  Object.defineProperty(navigator, 'clipboard', {
    configurable: true,
    value: { writeText: async (text: string) => void copied.push(text) },
  });
});

afterEach(() => {
  act(() => render(null, root));
  root.remove();
  vi.unstubAllGlobals();
});

function show(role: string, content: string): void {
  const message = { id: `message-${role}`, role, content, createdAt: 1 };
  act(() => render(<ul>{Message({ message, mode: 'normal', onOpenSettings: () => undefined })}</ul>, root));
}

const bubble = () => root.querySelector<HTMLElement>('.chat-bubble')!;
/** The message's text as drawn, without the fold's bar. */
const drawn = () => [...bubble().querySelectorAll('.md-block')].map((block) => block.textContent).join('');

describe('a long stored message', () => {
  // Paragraphs with a marker at the very end, so "drawn whole" is seen.
  const long = `${'A line of a long pasted text, with words.\n\n'.repeat(Math.ceil((FOLD_LIMIT * 6) / 43))}THE END`;

  it.each(['user', 'assistant'])('from the %s opens folded, draws whole in frames, and folds again', async (role) => {
    show(role, long);
    // The first frame holds only the first step.
    expect(drawn().length).toBeLessThanOrEqual(FIRST_STEP_CHARS);
    let foldingFrames = 0;
    while (runFrames() > 0) foldingFrames++;
    expect(foldingFrames).toBeGreaterThanOrEqual(1);
    expect(root.querySelector('[data-testid=message-fold]')).not.toBeNull();
    const folded = drawn();
    expect(folded.length).toBeGreaterThan(FOLD_LIMIT / 2);
    expect(folded.length).toBeLessThan(FOLD_LIMIT + 200);
    expect(folded).not.toContain('THE END');

    // Copying takes the stored text, whatever is drawn.
    act(() => root.querySelector<HTMLButtonElement>('[data-testid=chat-copy-message]')!.click());
    await act(async () => undefined);
    expect(copied).toEqual([long]);

    act(() => root.querySelector<HTMLButtonElement>('[data-testid=message-unfold]')!.click());
    let drawnFrames = 0;
    while (runFrames() > 0) drawnFrames++;
    expect(drawnFrames).toBeGreaterThan(0);
    expect(bubble().textContent).toContain('THE END');
    expect(bubble().querySelectorAll('.md-block').length).toBeGreaterThan(1);

    act(() => root.querySelector<HTMLButtonElement>('[data-testid=message-refold]')!.click());
    while (runFrames() > 0);
    expect(drawn()).toBe(folded);
    expect(root.querySelector('[data-testid=message-unfold]')).not.toBeNull();
  });

  it.each([
    { role: 'user', content: 'A short **message**', frames: 0 },
    { role: 'assistant', content: 'A short **reply**', frames: 0 },
    // Longer than a step, shorter than the fold: drawn in steps, never folded.
    { role: 'assistant', content: `${'Some **words** here.\n\n'.repeat(400)}Last`, frames: 1 },
  ])('a short one from the $role is drawn whole, unfolded', ({ role, content, frames: least }) => {
    show(role, content);
    let drawn = 0;
    while (runFrames() > 0) drawn++;
    expect(drawn).toBeGreaterThanOrEqual(least);
    expect(root.querySelector('[data-testid=message-fold]')).toBeNull();
    expect(bubble().textContent).toBe(role === 'user' ? content : content.replace(/\*\*/g, '').replace(/\n+/g, ''));
  });
});

/** The drawn text nodes of the message, in order: wrap points and steps part them. */
function drawnPieces(): string[] {
  const pieces: string[] = [];
  for (const block of bubble().querySelectorAll('.md-block')) {
    const walker = document.createTreeWalker(block, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) pieces.push((node as Text).data);
  }
  return pieces;
}

const graphemes = new Intl.Segmenter(undefined, { granularity: 'grapheme' });

/** `sample` repeated to at least `units` UTF-16 units. */
const atLeast = (sample: string, units: number) => sample.repeat(Math.ceil(units / sample.length));

describe('text drawn whole, character by character', () => {
  it.each([
    { role: 'assistant', name: 'a run of 300 emoji', content: `!${'😀'.repeat(300)}` },
    { role: 'assistant', name: 'a Chinese paragraph with emoji', content: atLeast('今天天气很好，我们去公园散步吧😀大家都很开心🎉', 3000) },
    { role: 'assistant', name: 'Thai text', content: atLeast('ภาษาไทยเป็นภาษาที่มีวรรณยุกต์และสระ', 3000) },
    { role: 'user', name: 'a typed 3 KiB message of emoji', content: atLeast('😀👨‍👩‍👧🇨🇳', 3 * 1024) },
    { role: 'user', name: 'a typed 3 KiB Chinese paragraph with emoji', content: atLeast('今天天气很好，我们去公园散步吧😀大家都很开心🎉', 3 * 1024) },
    { role: 'user', name: 'typed Thai text', content: atLeast('ภาษาไทยเป็นภาษาที่มีวรรณยุกต์และสระ', 3 * 1024) },
  ])('$name from the $role is parted only between characters', ({ role, content }) => {
    show(role, content);
    while (runFrames() > 0);
    const pieces = drawnPieces();
    expect(pieces.join('')).toBe(content);
    const places = new Set([...graphemes.segment(content)].map(({ index }) => index));
    let at = 0;
    for (const piece of pieces.slice(0, -1)) {
      at += piece.length;
      expect(places.has(at), `parted ${at} units in`).toBe(true);
    }
  });

  it('a long message of emoji counts its characters as the composer does', () => {
    show('user', '😀'.repeat(20000));
    while (runFrames() > 0);
    expect(root.querySelector('.md-fold-note')?.textContent).toBe('Showing the first 8,192 of 20,000 characters.');
    act(() => root.querySelector<HTMLButtonElement>('[data-testid=message-unfold]')!.click());
    while (runFrames() > 0);
    expect(root.querySelector('.md-fold-note')?.textContent).toBe('The whole message: 20,000 characters.');
  });

  it('a formula in a long reply is typeset once the typesetter has come', async () => {
    show('assistant', `Energy: $E = mc^2$\n\n${'Words of a long reply.\n\n'.repeat(200)}`);
    while (runFrames() > 0);
    expect(bubble().querySelector('.md-math-source')).not.toBeNull();
    await act(() => loadMath());
    while (runFrames() > 0);
    expect(bubble().querySelector('.md-math-source')).toBeNull();
    expect(bubble().querySelector('.md-math .katex')).not.toBeNull();
  });
});
