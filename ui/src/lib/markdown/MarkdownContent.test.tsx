// @vitest-environment jsdom
// A live reply's element taken over by its stored copy keeps the blocks it
// grew: the whole text is not parsed, highlighted and sanitised again.

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MarkdownContent } from './MarkdownContent';
import * as rendering from './render';

vi.mock('./render', async (original) => {
  const real = await original<typeof import('./render')>();
  return { ...real, renderMarkdownBlocks: vi.fn(real.renderMarkdownBlocks) };
});

const wholeRenders = vi.mocked(rendering.renderMarkdownBlocks);

let root: HTMLElement;

function show(source: string, live: boolean, finished = false): void {
  act(() => render(<MarkdownContent source={source} live={live} finished={finished} />, root));
}

beforeEach(() => {
  root = document.createElement('div');
  wholeRenders.mockClear();
});

afterEach(() => act(() => render(null, root)));

describe('a live reply becoming its stored copy', () => {
  // Texts unique to each case: the whole-text cache must not answer for an earlier one.
  it.each([
    { name: 'the same text', grown: 'Same text\n\n```js\nlet same = 1;\n```', stored: 'Same text\n\n```js\nlet same = 1;\n```', again: 0 },
    { name: 'a different stored text', grown: 'Grown one\n\nmore', stored: 'Stored two\n\nmore', again: 1 },
    // Only the whole render resolves a reference link in every block.
    { name: 'a text with a link reference', grown: 'See [docs][d]\n\n[d]: https://example.org/ref', stored: 'See [docs][d]\n\n[d]: https://example.org/ref', again: 1 },
  ])('$name: the whole text is rendered $again time(s)', ({ grown, stored, again }) => {
    show(grown.slice(0, 5), true);
    show(grown, true, true);
    const first = root.querySelector('.md-block')!.firstElementChild;
    expect(wholeRenders).not.toHaveBeenCalled();

    show(stored, false);
    expect(wholeRenders).toHaveBeenCalledTimes(again);
    if (grown === stored) expect(root.querySelector('.md-block')!.firstElementChild).toBe(first);
  });

  it('keeps the grown blocks even when the finished state was never drawn', () => {
    const text = 'Answer in one go\n\n- a\n- b';
    show(text, true);
    show(text, false);
    expect(wholeRenders).not.toHaveBeenCalled();
    expect(root.querySelectorAll('li')).toHaveLength(2);
  });
});
