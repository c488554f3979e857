// @vitest-environment jsdom
// A long stored message: the beginning it opens folded to, and the whole text
// drawn in steps that each parse a bounded piece and end as the whole render.

import { describe, expect, it } from 'vitest';
import { renderMarkdownBlocks } from './render';
import { FOLD_LIMIT, SteppedText, foldedBeginning, pieceEnd } from './stored';
import { nextBudget } from './frameSteps';
import { nextStepChars } from './StoredText';

/** Draws `source` whole in steps, checking after each that settled blocks never change. */
function drawAll(stepped: SteppedText): { steps: number; blocks: string[] } {
  let steps = 0;
  let before: string[] = [];
  let settled = 0;
  while (stepped.step()) {
    steps++;
    expect(stepped.blocks.slice(0, settled)).toEqual(before.slice(0, settled));
    before = [...stepped.blocks];
    settled = stepped.settled;
    if (steps > 10_000) throw new Error('the steps never end');
  }
  expect(stepped.blocks.slice(0, settled)).toEqual(before.slice(0, settled));
  expect(stepped.done).toBe(true);
  expect(stepped.progress).toBe(1);
  return { steps: steps + 1, blocks: [...stepped.blocks] };
}

function textOf(blocks: string[]): string {
  const host = document.createElement('div');
  host.innerHTML = blocks.join('');
  return host.textContent ?? '';
}

describe('the beginning a long message is folded to', () => {
  const paragraphs = 'A paragraph of words.\n\n'.repeat(2000);
  it.each([
    { name: 'a short text is whole', text: 'short\n\ntext', limit: 100, expected: 'short\n\ntext' },
    { name: 'ends at the last paragraph break before the limit', text: paragraphs, limit: 100, expected: 'A paragraph of words.\n\n'.repeat(4) },
    { name: 'one long line is cut at the limit', text: 'x'.repeat(500), limit: 100, expected: 'x'.repeat(100) },
    { name: 'a character is never cut in two', text: `${'x'.repeat(99)}😀${'y'.repeat(400)}`, limit: 100, expected: 'x'.repeat(99) },
    { name: 'lines without paragraphs end at a line break', text: 'line of text\n'.repeat(100), limit: 100, expected: 'line of text\n'.repeat(7) },
  ])('$name', ({ text, limit, expected }) => {
    expect(foldedBeginning(text, limit)).toBe(expected);
  });

  it('folds at the default limit with room to spare', () => {
    const folded = foldedBeginning(paragraphs);
    expect(folded.length).toBeLessThanOrEqual(FOLD_LIMIT);
    expect(folded.length).toBeGreaterThan(FOLD_LIMIT * 0.75);
    expect(paragraphs.startsWith(folded)).toBe(true);
  });

  it('cuts pieces that join to the text again', () => {
    const text = `${'a\n'.repeat(30)}${'😀'.repeat(50)}${'b'.repeat(77)}`;
    const pieces: string[] = [];
    for (let at = 0; at < text.length; ) {
      const end = pieceEnd(text, at, 16);
      expect(end).toBeGreaterThan(at);
      pieces.push(text.slice(at, end));
      at = end;
    }
    expect(pieces.join('')).toBe(text);
    expect(pieces.some((piece) => /^[\udc00-\udfff]|[\ud800-\udbff]$/.test(piece))).toBe(false);
  });
});

describe('a stored Markdown text drawn whole in steps', () => {
  // Blocks that change with what follows them sit across step boundaries: a
  // paragraph that becomes a heading, a list that goes on, a long code fence.
  const code = '```js\n' + 'let value = compute(1, 2);\n'.repeat(40) + '```\n\n';
  const mixed = [
    '# Title\n\nSome *emphasis* and `code`.\n\n',
    'A paragraph that turns\ninto a heading\n===\n\n',
    '- one\n- two\n\n- three after a gap\n\n',
    code,
    '| a | b |\n| - | - |\n| 1 | 2 |\n\n',
    '> quoted\n> lines\n\n',
    '1. first\n2. second\n\n',
  ]
    .join('')
    .repeat(12);

  it.each([120, 400, 1000])('ends as the whole render, drawn %i characters at a time', (stepChars) => {
    const { steps, blocks } = drawAll(new SteppedText(mixed, true, stepChars, 64 * 1024));
    expect(blocks.join('')).toBe(renderMarkdownBlocks(mixed).join(''));
    expect(steps).toBeGreaterThanOrEqual(Math.floor(mixed.length / stepChars / 2));
    // Hundreds of steps, each parsing again: more than the default five
    // seconds on a busy machine.
  }, 60_000);

  it('goes plain from a block longer than a step may parse, losing none of the text', () => {
    const endless = 'word '.repeat(3000);
    const source = `# Before\n\nA short paragraph.\n\n\`\`\`\n${'code line\n'.repeat(400)}`;
    for (const text of [`${source}`, `Intro.\n\n${endless}\n\nAfter it.`]) {
      const stepped = new SteppedText(text, true, 500, 2000);
      const { blocks } = drawAll(stepped);
      const plain = blocks.filter((html) => html.startsWith('<div class="md-stored-plain md-plain-reply">'));
      expect(plain.length).toBeGreaterThan(1);
      // Each plain piece is one step's text, never the rest at once.
      for (const html of plain) expect(textOf([html]).length).toBeLessThanOrEqual(500);
      const firstPlain = blocks.indexOf(plain[0]);
      expect(blocks.slice(firstPlain).every((html) => plain.includes(html))).toBe(true);
      expect(text.endsWith(textOf(plain))).toBe(true);
      expect(textOf(plain).length).toBeGreaterThan(text.length - 200);
    }
  });
});

describe('a long reply with reference links', () => {
  it('draws each link from its definition at the end, as the whole render does', () => {
    const text = [
      'See [the guide][g], [Docs] and [the fake][x].\n\n',
      'A paragraph of filler words.\n\n'.repeat(200),
      '```\n[x]: https://fenced.example.org\n```\n\n',
      '[g]: https://example.org/guide\n[docs]: https://example.org/docs\n  "The docs"\n',
    ].join('');
    const { blocks } = drawAll(new SteppedText(text, true, 400, 64 * 1024));
    expect(blocks.join('')).toBe(renderMarkdownBlocks(text).join(''));
    const host = document.createElement('div');
    host.innerHTML = blocks[0];
    expect([...host.querySelectorAll('a')].map((a) => [a.getAttribute('href'), a.getAttribute('title')])).toEqual([
      ['https://example.org/guide', null],
      ['https://example.org/docs', 'The docs'],
    ]);
    expect(host.textContent).toContain('[the fake][x]');
  });
});

describe('a text longer than is drawn as Markdown', () => {
  it('goes on as plain text, every character kept, from a block boundary', () => {
    const text = 'A paragraph with *emphasis*.\n\n'.repeat(300);
    const stepped = new SteppedText(text, true, 300, 64 * 1024, 2000);
    const { blocks } = drawAll(stepped);
    expect(stepped.plain).toBe(true);
    const first = blocks.findIndex((html) => html.startsWith('<div class="md-stored-plain md-plain-reply">'));
    expect(first).toBeGreaterThan(0);
    expect(blocks.slice(0, first).every((html) => html === '<p>A paragraph with <em>emphasis</em>.</p>')).toBe(true);
    expect(blocks.slice(first).every((html) => html.startsWith('<div class="md-stored-plain md-plain-reply">'))).toBe(true);
    const plain = textOf(blocks.slice(first));
    expect(text.endsWith(plain)).toBe(true);
    expect(plain.startsWith('A paragraph')).toBe(true);
    expect(text.length - plain.length).toBeLessThanOrEqual(2000 + 300);
  });
});

describe('a stored plain text drawn whole in steps', () => {
  it('shows every character as text, markup included, in pieces of one step', () => {
    const text = `<script>alert(1)</script> & <b>bold</b>\n${'😀 emoji and words\n'.repeat(200)}${'unbroken'.repeat(300)}`;
    const stepped = new SteppedText(text, false, 256);
    const { steps, blocks } = drawAll(stepped);
    expect(textOf(blocks)).toBe(text);
    expect(steps).toBeGreaterThanOrEqual(Math.floor(text.length / 256));
    const host = document.createElement('div');
    host.innerHTML = blocks.join('');
    expect(host.querySelector('script, b')).toBeNull();
    // A long run without spaces gets places to wrap.
    expect(host.querySelectorAll('wbr').length).toBeGreaterThan(0);
  });

  it('an empty text is drawn at once', () => {
    const stepped = new SteppedText('', false);
    expect(stepped.step()).toBe(false);
    expect(stepped.done).toBe(true);
  });
});

describe('drawing up to the fold, then on', () => {
  it('stops at the beginning it folds to and goes on to the same whole render', () => {
    const text = 'A paragraph with *words*.\n\n```\ncode\n```\n\n'.repeat(400);
    const fold = foldedBeginning(text, 2000).length;
    const stepped = new SteppedText(text, true);
    while (stepped.step(300, fold));
    expect(stepped.takenChars).toBe(fold);
    expect(stepped.done).toBe(false);
    expect(textOf(stepped.blocks)).toBe(textOf(renderMarkdownBlocks(text.slice(0, fold))));
    drawAll(stepped);
    expect(stepped.blocks.join('')).toBe(renderMarkdownBlocks(text).join(''));
  });

  it.each([
    { chars: 2048, ms: 3, next: 2048 },
    { chars: 2048, ms: 0, next: 4096 },
    { chars: 2048, ms: 30, next: 512 },
    { chars: 60_000, ms: 0.5, next: 65_536 },
  ])('a step of $chars characters that took $ms ms is followed by one of $next', ({ chars, ms, next }) => {
    expect(nextStepChars(chars, ms)).toBe(next);
  });
});

describe('the budget of a frame of drawing', () => {
  it.each([
    { budget: 8, interval: 16, next: 8 },
    { budget: 8, interval: 66, next: 4 },
    { budget: 2, interval: 16, next: 3 },
    { budget: 1, interval: 500, next: 1 },
  ])('$budget ms after frames $interval ms apart becomes $next ms', ({ budget, interval, next }) => {
    expect(nextBudget(budget, interval)).toBeCloseTo(next);
  });
});
