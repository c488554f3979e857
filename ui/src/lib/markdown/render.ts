// Markdown as the product shows it, in one place: CommonMark with tables,
// strikethrough, task lists and bare addresses written with their scheme;
// fenced code highlighted with a copy button; math typeset; raw HTML shown as
// text. The text is parsed once and cut into its top-level blocks, each
// rendered and sanitised on its own, so a reply that grows piece by piece
// re-sanitises only the block that changed.

import MarkdownIt from 'markdown-it';
import type Token from 'markdown-it/lib/token.mjs';
import taskLists from 'markdown-it-task-lists';
import { t } from '../../i18n';
import { fenceLanguage, highlightCode } from './highlight';
import { WRAP_RUN, boundaryAtOrBefore, wrapPieces } from '../characters';
import { BoundedCache } from './boundedCache';
import { addMath, mathStore } from './math';
import { HELD_IMAGE, sanitizeHtml } from './sanitize';

const md = new MarkdownIt('default', { html: false, linkify: true, typographer: false, breaks: false }).use(taskLists, {
  enabled: false,
});
addMath(md);
// A bare address becomes a link only when it is written with its scheme:
// "main.py", "setup.py" or "README.md" read as web names under country
// domains, and a click would open whatever site owns that name.
md.linkify.set({ fuzzyLink: false, fuzzyEmail: false, fuzzyIP: false });
md.linkify.add('//', null);

const escapeHtml = md.utils.escapeHtml;

md.renderer.rules.fence = (tokens, index) => {
  const token = tokens[index];
  const language = fenceLanguage(token.info);
  const highlighted = highlightCode(token.content, language);
  const body = highlighted ?? escapeHtml(token.content);
  const codeClass = highlighted !== null ? `hljs language-${escapeHtml(language)}` : 'hljs';
  const label = language ? `<span class="md-code-lang">${escapeHtml(language)}</span>` : '<span class="md-code-lang"></span>';
  const copy = escapeHtml(t('markdown.copyCode'));
  return (
    `<div class="md-code"><div class="md-code-head">${label}` +
    `<button type="button" class="md-copy" data-copy="code" aria-label="${copy}" title="${copy}">${copy}</button></div>` +
    `<pre><code class="${codeClass}">${body}</code></pre></div>\n`
  );
};

const defaultImage = md.renderer.rules.image!;
md.renderer.rules.image = (tokens, index, options, env, self) => {
  const token = tokens[index];
  const src = token.attrGet('src') ?? '';
  if (HELD_IMAGE.test(src)) return defaultImage(tokens, index, options, env, self);
  // A picture from elsewhere would be fetched as the reply is read: show its description instead.
  const alt = self.renderInlineAsText(token.children ?? [], options, env);
  return `<span class="md-image-blocked" title="${escapeHtml(t('markdown.imageBlocked'))}">${escapeHtml(alt || t('markdown.image'))}</span>`;
};

/** Index ranges [start, end) of the top-level blocks of a token stream. */
export function topLevelBlocks(tokens: Token[]): Array<[number, number]> {
  const ranges: Array<[number, number]> = [];
  let depth = 0;
  let start = 0;
  tokens.forEach((token, index) => {
    if (depth === 0) start = index;
    depth += token.nesting;
    if (depth <= 0) {
      depth = 0;
      ranges.push([start, index + 1]);
    }
  });
  return ranges;
}

/** Sanitised HTML per raw block HTML; a streamed reply asks for the same blocks again and again. */
const cleanCache = new BoundedCache<string>(400, 4_000_000, (raw, clean) => raw.length + clean.length);

function clean(html: string): string {
  const hit = cleanCache.get(html);
  if (hit !== undefined) return hit;
  const result = withWrapPoints(sanitizeHtml(html));
  cleanCache.set(html, result);
  return result;
}

/** A run without spaces this long gets places to wrap: shorter words wrap as the text says. */
const LONG_RUN = new RegExp(`\\S{${4 * WRAP_RUN}}`);

/**
 * Sanitised HTML whose very long words (a pasted key, a hostile stream of
 * one endless word) have a <wbr> between characters about every WRAP_RUN
 * units (see wrapPieces). The text itself, as copied or read, is unchanged.
 * Formulas are left as they are.
 */
function withWrapPoints(html: string): string {
  if (!LONG_RUN.test(html)) return html;
  const template = document.createElement('template');
  template.innerHTML = html;
  const walker = document.createTreeWalker(template.content, NodeFilter.SHOW_TEXT);
  const long: Text[] = [];
  for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
    const text = node as Text;
    if (LONG_RUN.test(text.data) && !text.parentElement?.closest('.katex, .katex-error')) long.push(text);
  }
  if (long.length === 0) return html;
  for (const text of long) {
    const parts = wrapPieces(text.data);
    if (parts === null) continue;
    const pieces = document.createDocumentFragment();
    parts.forEach((part, index) => {
      if (index > 0) pieces.append(document.createElement('wbr'));
      pieces.append(part);
    });
    text.replaceWith(pieces);
  }
  return template.innerHTML;
}

export interface Block {
  html: string;
  /** The source line the block starts on. */
  line: number;
  /** Drawn as plain text while the reply grows (see LIVE_MARKDOWN_LIMIT). */
  plain?: boolean;
}

/**
 * The text's top-level blocks, sanitised, each with the line it starts on
 * (counted from `lineOffset`); `references` are link definitions made
 * elsewhere in the text a piece belongs to (see linkReferences).
 */
export function parseBlocks(source: string, lineOffset: number, references: References | null = null): Block[] {
  const env = references === null ? {} : { references };
  const tokens = md.parse(source, env);
  return topLevelBlocks(tokens).map(([start, end]) => ({
    // The renderer ends every block with a line feed; between blocks it is only noise in the text.
    html: clean(md.renderer.render(tokens.slice(start, end), md.options, env).trimEnd()),
    line: (tokens[start].map?.[0] ?? 0) + lineOffset,
  }));
}

/**
 * Whole texts already rendered, newest use last: a long history scrolled back
 * and forth draws the same replies again as they come into view.
 */
const textCache = new BoundedCache<string[]>(300, 6_000_000, (source, blocks) => blocks.reduce((sum, html) => sum + html.length, source.length));

/** The text's top-level blocks as sanitised HTML, in order. */
export function renderMarkdownBlocks(source: string): string[] {
  const hit = textCache.get(source);
  if (hit) return hit;
  const blocks = parseBlocks(source, 0).map((block) => block.html);
  textCache.set(source, blocks);
  return blocks;
}

// Texts rendered before the math typesetter arrived show their formulas as source.
mathStore.subscribe(() => textCache.clear());

/** Index of the first character of line `line` (0-based) of `text`. */
export function lineStart(text: string, line: number): number {
  let at = 0;
  for (let i = 0; i < line; i++) {
    const next = text.indexOf('\n', at);
    if (next < 0) return text.length;
    at = next + 1;
  }
  return at;
}

/**
 * Length past which the last block of a live reply (parsed again at every
 * render) is drawn as plain text until the reply has its whole text: the Markdown work on it grows with its length at every frame, and a
 * reply that is one endless paragraph would keep the page busy for minutes.
 */
export const LIVE_MARKDOWN_LIMIT = 64 * 1024;

/** Marks the plain end of a live reply that shows only its last characters. */
const PLAIN_CUT = '\u2026 ';

/**
 * Escaped text with places to wrap in its long runs without spaces (see
 * wrapPieces): laying out one long unbroken word costs the engine time that
 * grows with the word's length on every line it wraps.
 */
export function breakableHtml(text: string): string {
  const pieces = wrapPieces(text);
  return pieces === null ? escapeHtml(text) : pieces.map(escapeHtml).join('<wbr>');
}

/** The growing last block of a live reply as plain text: its last LIVE_MARKDOWN_LIMIT characters. */
function plainBlock(text: string, line: number): Block {
  const cut = text.length > LIVE_MARKDOWN_LIMIT ? boundaryAtOrBefore(text, text.length - LIVE_MARKDOWN_LIMIT) : 0;
  const shown = cut > 0 ? PLAIN_CUT + text.slice(cut) : text;
  return { html: `<p class="md-live-plain">${breakableHtml(shown)}</p>`, line, plain: true };
}

/**
 * Markdown of a reply that grows at its end. Each render parses again only
 * from the start of the last two blocks: a block that has another block after
 * it cannot change any more, whatever text is appended (the last one can turn
 * into a heading, a table or the rest of a code fence). A text that is not the
 * previous one extended, or a short one, is parsed whole. Reference-style link
 * definitions reach only the blocks parsed with them, which the final, whole
 * render of the stored reply puts right. A last block longer than
 * LIVE_MARKDOWN_LIMIT is drawn plain (`whole` is then false) until the render
 * that is told the text is finished.
 */
export class GrowingMarkdown {
  private source = '';
  private blocks: Block[] = [];

  /** Whether the last render is the Markdown of its whole text. */
  get whole(): boolean {
    return !this.blocks.some((block) => block.plain);
  }

  render(next: string, finished = false): string[] {
    const extended = next.startsWith(this.source);
    const plainAt = this.blocks.findIndex((block) => block.plain);
    if (!finished && extended && this.blocks.length > 0) {
      const last = plainAt >= 0 ? plainAt : this.blocks.length - 1;
      const line = this.blocks[last].line;
      const tail = next.slice(lineStart(next, line));
      if (tail.length > LIVE_MARKDOWN_LIMIT) return this.keep(next, [...this.blocks.slice(0, last), plainBlock(tail, line)]);
    }
    const kept = plainAt >= 0 ? plainAt : this.blocks.length - 2;
    if (kept <= 0 || !extended) return this.keep(next, parseBlocks(next, 0));
    const line = this.blocks[kept].line;
    return this.keep(next, [...this.blocks.slice(0, kept), ...parseBlocks(next.slice(lineStart(next, line)), line)]);
  }

  private keep(source: string, blocks: Block[]): string[] {
    this.source = source;
    this.blocks = blocks;
    return blocks.map((block) => block.html);
  }
}

/** A reference-style link definition ("[id]: https://…"): it reaches only the blocks parsed with it. */
const REFERENCE_DEFINITION = /^ {0,3}\[[^\]\n]+\]:/m;

/** Lines that open or close a code fence, and lines that may define a link reference. */
const FENCE_OR_DEFINITION = /^ {0,3}(?:(`{3,}|~{3,})([^\n]*)|\[[^\]\n]+\]:)/gm;
const DEFINITION_LINE = /^ {0,3}\[[^\]\n]+\]:/;
const BLANK_OR_HEADING = /^(?:\s*|\s{0,3}#{1,6}(?:\s[^\n]*)?)$/;
const BLANK_LINE = /\n[ \t]*(?:\n|$)/;
/** Most text taken with a definition: a run of definitions is rarely longer. */
const DEFINITION_CHARS = 16 * 1024;

/** Link definitions of a text, as the parser keeps them between its blocks. */
export type References = Record<string, unknown>;

/** Whether the line before the one starting at `at` lets a definition begin there. */
function opensBlock(source: string, at: number): boolean {
  if (at === 0) return true;
  const previous = source.slice(source.lastIndexOf('\n', at - 2) + 1, at - 1);
  return BLANK_OR_HEADING.test(previous) || DEFINITION_LINE.test(previous);
}

/**
 * The reference-style link definitions ("[id]: https://…") of a whole text,
 * for the pieces of it that are parsed one at a time: a link in the first
 * piece of a long reply usually names a definition at its very end. Only
 * definitions outside code fences that begin a block are taken, with the
 * line after each (where a title may go). Null for a text without any.
 */
export function linkReferences(source: string): References | null {
  if (!REFERENCE_DEFINITION.test(source)) return null;
  const definitions: string[] = [];
  let fence: string | null = null;
  let taken = 0;
  FENCE_OR_DEFINITION.lastIndex = 0;
  for (let found = FENCE_OR_DEFINITION.exec(source); found !== null; found = FENCE_OR_DEFINITION.exec(source)) {
    const [, marker, rest] = found;
    if (marker !== undefined) {
      if (fence === null) fence = marker;
      else if (marker[0] === fence[0] && marker.length >= fence.length && rest.trim() === '') fence = null;
      continue;
    }
    if (fence !== null || found.index < taken || !opensBlock(source, found.index)) continue;
    // The definitions that follow it, and a title on a line of its own, up to the next blank line.
    const blank = BLANK_LINE.exec(source.slice(found.index, found.index + DEFINITION_CHARS));
    taken = blank === null ? found.index + DEFINITION_CHARS : found.index + blank.index;
    definitions.push(source.slice(found.index, taken));
  }
  if (definitions.length === 0) return null;
  const env: { references?: References } = {};
  md.parse(definitions.join('\n\n'), env);
  return env.references ?? null;
}

/**
 * Whether the blocks a growing reply ended with are the whole render of its
 * text. A text with a reference definition is left to the whole render, which
 * alone resolves it everywhere.
 */
export function grownIsWhole(source: string): boolean {
  return source !== '' && !REFERENCE_DEFINITION.test(source);
}

/**
 * Hands the blocks a growing reply ended with to the whole-text cache, so the
 * stored copy of the same text is not parsed, highlighted and sanitised again
 * when it is drawn apart from the live one (scrolled away and back).
 */
export function keepRendered(source: string, blocks: string[]): void {
  if (grownIsWhole(source)) textCache.set(source, blocks);
}

/** The whole text as one sanitised HTML string. */
export function renderMarkdown(source: string): string {
  return renderMarkdownBlocks(source).join('');
}
