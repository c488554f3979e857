// A stored message drawn without any frame waiting on its size: a piece at a
// time, each small enough for a frame, Markdown parsed again only from its
// last two blocks as a reply being written is, and plain text from a block
// too long for one step onwards. A long message stops at its beginning,
// folded, until the user asks for the rest.

import { boundaryAtOrBefore } from '../characters';
import { LIVE_MARKDOWN_LIMIT, breakableHtml, lineStart, linkReferences, parseBlocks, type References } from './render';

/** Characters past which a stored message opens folded to its beginning. */
export const FOLD_LIMIT = 16 * 1024;

/** Characters of new text one step takes in, unless told otherwise. */
export const STEP_CHARS = 16 * 1024;

/** Stored texts up to this long are drawn at once; longer ones in steps. */
export const STEPPED_FROM = 2 * 1024;

/**
 * Characters of Markdown a step may parse again at most: past it the text's
 * last block (one endless paragraph, an unclosed code fence) is drawn plain
 * from where it starts, as a reply being written draws it.
 */
export const STEP_MARKDOWN_LIMIT = LIVE_MARKDOWN_LIMIT;

/**
 * Characters of a stored text drawn as Markdown; the rest is drawn as plain
 * text. Markdown is drawn at some tens of kilobytes a second within a
 * frame's budget: a 20 MB text would take many minutes, plain text seconds.
 */
export const WHOLE_MARKDOWN_LIMIT = 128 * 1024;

/**
 * Where a piece of `text` that starts at `from` (between two characters)
 * and holds at most `size` units ends: after the last line break of its
 * second half when it has one, else at the last place between two
 * characters within `size` (past it only for one character longer than
 * the piece).
 */
export function pieceEnd(text: string, from: number, size: number): number {
  const limit = from + size;
  if (limit >= text.length) return text.length;
  const newline = text.lastIndexOf('\n', limit - 1);
  if (newline >= from + size / 2) return newline + 1;
  return boundaryAtOrBefore(text, limit, from);
}

/**
 * The beginning a folded message shows: the whole text when it is within
 * `limit`, else its first piece, ending at a paragraph break near the limit
 * when there is one so the fold does not cut a paragraph short.
 */
export function foldedBeginning(text: string, limit = FOLD_LIMIT): string {
  if (text.length <= limit) return text;
  const paragraph = text.lastIndexOf('\n\n', limit - 2);
  if (paragraph >= limit * 0.75) return text.slice(0, paragraph + 2);
  return text.slice(0, pieceEnd(text, 0, limit));
}

/**
 * Characters at each end of a text looked through for its link definitions:
 * they are written at the end, or near the links, which a long text draws as
 * Markdown only in its beginning. Looking through all of a 20 MB text held
 * its first frame for some 35 ms.
 */
export const REFERENCE_SCAN_CHARS = 1024 * 1024;

/** The part of `source` its link definitions are looked for in: its beginning and its end. */
function referenceScope(source: string): string {
  if (source.length <= 2 * REFERENCE_SCAN_CHARS) return source;
  return `${source.slice(0, REFERENCE_SCAN_CHARS)}\n\n${source.slice(-REFERENCE_SCAN_CHARS)}`;
}

/**
 * A stored text drawn whole in steps. `blocks` holds the HTML of what is
 * drawn so far: every block but the last two stays as it is (only appended
 * to), so a view may keep the drawn part and redraw only what follows.
 * `plain` texts (what the user typed) are escaped pieces throughout.
 */
export class SteppedText {
  /** The drawn blocks; the first `settled` never change again. */
  readonly blocks: string[] = [];
  private settledCount = 0;
  /** Where the blocks not yet settled begin in the text. */
  private at = 0;
  /** How far the text has been taken in. */
  private taken = 0;
  private plainFrom: number | null;
  /** Class of a plain piece: a reply's keeps the fixed-width columns of its code and tables. */
  private readonly plainClass: string;
  /** The whole text's link definitions, which every piece is parsed with. */
  private readonly references: References | null;

  constructor(
    readonly source: string,
    markdown: boolean,
    private readonly stepChars = STEP_CHARS,
    private readonly markdownLimit = STEP_MARKDOWN_LIMIT,
    private readonly markdownUntil = WHOLE_MARKDOWN_LIMIT,
  ) {
    this.plainFrom = markdown ? null : 0;
    this.plainClass = markdown ? 'md-stored-plain md-plain-reply' : 'md-stored-plain';
    this.references = markdown ? linkReferences(referenceScope(source)) : null;
  }

  /** Blocks that no later step changes. */
  get settled(): number {
    return this.settledCount;
  }

  get done(): boolean {
    return this.taken >= this.source.length && this.settledCount === this.blocks.length;
  }

  /** How much of the text is drawn, from 0 to 1. */
  get progress(): number {
    return this.source.length === 0 ? 1 : this.taken / this.source.length;
  }

  /** How far the text has been taken in, in characters. */
  get takenChars(): number {
    return this.taken;
  }

  /**
   * Takes in the next piece of at most `chars` characters, never past
   * `until`; false once the whole text is drawn or `until` is reached.
   */
  step(chars = this.stepChars, until = this.source.length): boolean {
    if (this.done || this.taken >= until) return false;
    if (this.plainFrom === null && this.at >= this.markdownUntil) this.goPlain();
    if (this.plainFrom !== null) return this.stepPlain(chars, until);
    const end = Math.min(pieceEnd(this.source, this.taken, chars), until);
    const text = this.source.slice(this.at, end);
    const parsed = parseBlocks(text, 0, this.references);
    this.blocks.length = this.settledCount;
    if (end >= this.source.length) {
      this.blocks.push(...parsed.map((block) => block.html));
      this.settledCount = this.blocks.length;
      this.at = this.taken = end;
      return false;
    }
    this.taken = end;
    const more = end < until;
    if (parsed.length >= 3) {
      // A block with another after it cannot change, whatever follows; the
      // last may still grow, or turn into a heading that takes the one before.
      const open = parsed.length - 2;
      this.blocks.push(...parsed.map((block) => block.html));
      this.settledCount += open;
      this.at += lineStart(text, parsed[open].line);
      return more;
    }
    if (end - this.at > this.markdownLimit) {
      // One block past what a step may parse again: the rest goes plain.
      this.goPlain();
      return this.stepPlain(chars, until);
    }
    this.blocks.push(...parsed.map((block) => block.html));
    return more;
  }

  /** Whether a block drawn so far shows a formula as its source, the typesetter not being there yet. */
  get showsMathSource(): boolean {
    return this.blocks.some((html) => html.includes('md-math-source'));
  }

  /** Whether part of the text is drawn as plain text rather than Markdown. */
  get plain(): boolean {
    return this.plainFrom !== null;
  }

  /** The blocks not yet settled are drawn again, from where they start, as plain text. */
  private goPlain(): void {
    this.plainFrom = this.at;
    this.taken = this.at;
    this.blocks.length = this.settledCount;
  }

  private stepPlain(chars: number, until: number): boolean {
    const end = Math.min(pieceEnd(this.source, this.taken, chars), until);
    this.blocks.length = this.settledCount;
    this.blocks.push(`<div class="${this.plainClass}">${breakableHtml(this.source.slice(this.taken, end))}</div>`);
    this.settledCount = this.blocks.length;
    this.at = this.taken = end;
    return end < Math.min(until, this.source.length);
  }
}
