// A reply's first second would otherwise pay for what nothing has used yet:
// the highlighter compiles a grammar the first time it meets its language, the
// Markdown parser, renderer and sanitiser run cold, and the fonts of code,
// bold and italic text are looked up and shaped the first time they are laid
// out. All of it is done once, in idle moments a step at a time, on a small
// sample drawn out of sight.
//
// It starts when the user begins to write a message rather than at start-up:
// it costs the page some megabytes, which a reply would cost anyway but a
// start that never asks for one should not.

import { render } from 'preact';
import { runWhenIdle } from '../idle';
import { MarkdownContent } from './MarkdownContent';
import { renderMarkdownBlocks } from './render';

/**
 * A little of each kind of block a reply holds. Bold, italic and code text
 * come in blocks of their own: each is a font the first layout looks up and
 * shapes, and together they held the page for 60-80 ms in one step.
 */
export const WARM_BLOCKS = [
  '## Warm',
  'A line with **bold** words.',
  'A line with *emphasis*.',
  'A line with `code` and a [link](https://example.org).',
  '- one\n  - nested\n- [ ] task',
  '1. first\n2. second',
  '| a | b |\n|:--|--:|\n| 1 | 2 |',
  '> quoted',
  '```typescript\nconst total = [1, 2].reduce((sum, n) => sum + n, 0);\n```',
];
const SAMPLE = WARM_BLOCKS.join('\n\n');

let warmed = false;

/**
 * The steps that draw the sample out of sight, a block more each time: a
 * block already drawn is kept as it was, so each step lays out (and loads
 * the fonts of) one new block. The last step takes the sample away.
 */
function drawOutOfSightSteps(): Array<() => void> {
  let host: HTMLDivElement | null = null;
  const draw = (blocks: number) => () => {
    if (!host) {
      host = document.createElement('div');
      host.setAttribute('aria-hidden', 'true');
      host.style.cssText = 'position:fixed;left:-10000px;top:0;width:640px;visibility:hidden;pointer-events:none';
      document.body.append(host);
    }
    render(<MarkdownContent source={WARM_BLOCKS.slice(0, blocks).join('\n\n')} />, host);
    // Reading a size lays it out, which loads and shapes the fonts.
    void host.offsetHeight;
  };
  const remove = () => {
    if (!host) return;
    render(null, host);
    host.remove();
    host = null;
  };
  return [...WARM_BLOCKS.map((_, index) => draw(index + 1)), remove];
}

/** Warms the rendering of replies once per page life, in idle moments. */
export function warmReplyRendering(): void {
  if (warmed || typeof document === 'undefined') return;
  warmed = true;
  runWhenIdle([
    // A block at a time, so no step holds the page for long.
    ...WARM_BLOCKS.map((block) => () => void renderMarkdownBlocks(block)),
    () => void renderMarkdownBlocks(SAMPLE),
    ...drawOutOfSightSteps(),
  ]);
}
