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

/** A little of each kind of block a reply holds. */
const BLOCKS = [
  '## Warm',
  'A line with **bold**, *emphasis*, `code` and a [link](https://example.org).',
  '- one\n  - nested\n- [ ] task',
  '1. first\n2. second',
  '| a | b |\n|:--|--:|\n| 1 | 2 |',
  '> quoted',
  '```typescript\nconst total = [1, 2].reduce((sum, n) => sum + n, 0);\n```',
];
const SAMPLE = BLOCKS.join('\n\n');

let warmed = false;

function drawOutOfSight(): () => void {
  const host = document.createElement('div');
  host.setAttribute('aria-hidden', 'true');
  host.style.cssText = 'position:fixed;left:-10000px;top:0;width:640px;visibility:hidden;pointer-events:none';
  document.body.append(host);
  render(<MarkdownContent source={SAMPLE} />, host);
  // Reading a size lays it out, which loads and shapes the fonts.
  void host.offsetHeight;
  return () => {
    render(null, host);
    host.remove();
  };
}

/** Warms the rendering of replies once per page life, in idle moments. */
export function warmReplyRendering(): void {
  if (warmed || typeof document === 'undefined') return;
  warmed = true;
  let remove: () => void = () => undefined;
  runWhenIdle([
    // A block at a time, so no step holds the page for long.
    ...BLOCKS.map((block) => () => void renderMarkdownBlocks(block)),
    () => void renderMarkdownBlocks(SAMPLE),
    () => {
      remove = drawOutOfSight();
    },
    () => remove(),
  ]);
}
