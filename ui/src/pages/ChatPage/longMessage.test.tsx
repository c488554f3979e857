// @vitest-environment jsdom
// A long stored message opens folded to its beginning, draws whole a frame
// at a time when asked, and its copy button copies the stored text, not what
// is drawn. Short messages are drawn as before.

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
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

describe('a long stored message', () => {
  // Paragraphs with a marker at the very end, so "drawn whole" is seen.
  const long = `${'A line of a long pasted text, with words.\n\n'.repeat(Math.ceil((FOLD_LIMIT * 6) / 43))}THE END`;

  it.each(['user', 'assistant'])('from the %s opens folded, draws whole in frames, and folds again', async (role) => {
    show(role, long);
    expect(root.querySelector('[data-testid=message-fold]')).not.toBeNull();
    const folded = bubble().textContent ?? '';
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
    expect(bubble().textContent).not.toContain('THE END');
    expect(root.querySelector('[data-testid=message-unfold]')).not.toBeNull();
  });

  it.each([
    { role: 'user', content: 'A short **message**' },
    { role: 'assistant', content: 'A short **reply**' },
  ])('a short one from the $role is drawn whole, unfolded', ({ role, content }) => {
    show(role, content);
    expect(root.querySelector('[data-testid=message-fold]')).toBeNull();
    expect(bubble().textContent).toBe(role === 'user' ? content : content.replace(/\*\*/g, ''));
  });
});
