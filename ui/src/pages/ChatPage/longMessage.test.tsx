// @vitest-environment jsdom
// A long stored message is drawn a frame at a time up to its beginning,
// folded there, drawn whole the same way when asked, and its copy button
// copies the stored text, not what is drawn. Short messages are drawn at once.

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FIRST_STEP_CHARS } from '../../lib/markdown/StoredText';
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
