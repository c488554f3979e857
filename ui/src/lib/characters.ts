// Where text may be cut, wrapped or counted without parting a character.
// A character as the user sees it can be several UTF-16 units: a pair of
// surrogates (an emoji, a rare Han character), a letter with its marks (Thai,
// Devanagari, a decomposed accent), a joined emoji sequence or a flag. A cut
// inside one draws broken boxes or a mark standing alone. The engine's own
// grapheme segmenter decides; it is asked only where a quick look at the
// two units around a place cannot tell, since it is slow on long texts.

/** UTF-16 units either side of a place the segmenter is shown, beyond a known boundary. */
const WINDOW = 128;

type Segmenter = { segment(text: string): Iterable<{ index: number }> };

let segmenter: Segmenter | null | undefined;

function graphemes(): Segmenter | null {
  if (segmenter === undefined) {
    const Constructor = (Intl as unknown as { Segmenter?: new (locale: undefined, options: object) => Segmenter }).Segmenter;
    segmenter = Constructor ? new Constructor(undefined, { granularity: 'grapheme' }) : null;
  }
  return segmenter;
}

function isHigh(unit: number): boolean {
  return unit >= 0xd800 && unit <= 0xdbff;
}

function isLow(unit: number): boolean {
  return unit >= 0xdc00 && unit <= 0xdfff;
}

/**
 * Units that neither join the unit before them nor hold on to the one after:
 * Latin and other letters below the combining marks, and the Han, kana and
 * full-width characters of Chinese and Japanese text.
 */
function standsAlone(unit: number): boolean {
  return (
    unit < 0x300 ||
    (unit >= 0x3000 && unit <= 0x3029) ||
    (unit >= 0x3041 && unit <= 0x3096) ||
    (unit >= 0x30a1 && unit <= 0x30fa) ||
    (unit >= 0x3400 && unit <= 0x4dbf) ||
    (unit >= 0x4e00 && unit <= 0x9fff) ||
    (unit >= 0xff01 && unit <= 0xff5e)
  );
}

/** Whether `at` lies between two characters by the look of the units around it alone. */
function plainlyBetween(text: string, at: number): boolean {
  const before = text.charCodeAt(at - 1);
  const after = text.charCodeAt(at);
  if (before === 0x0d && after === 0x0a) return false;
  return standsAlone(before) && standsAlone(after);
}

/** A regional indicator (half of a flag) ends at `end`. */
function indicatorEndsAt(text: string, end: number): boolean {
  return end >= 2 && text.charCodeAt(end - 2) === 0xd83c && text.charCodeAt(end - 1) >= 0xdde6 && text.charCodeAt(end - 1) <= 0xddff;
}

/**
 * The place between two characters nearest to `at` from below, above
 * `floor` (itself such a place, or the text's start); when the character
 * holding `at` began at or before `floor`, the place after it instead.
 */
export function boundaryAtOrBefore(text: string, at: number, floor = 0): number {
  if (at <= floor) return floor;
  if (at >= text.length) return text.length;
  if (plainlyBetween(text, at)) return at;
  const segments = graphemes();
  if (segments === null) {
    // No segmenter: at least a pair of surrogates stays whole.
    if (!isLow(text.charCodeAt(at)) || !isHigh(text.charCodeAt(at - 1))) return at;
    return at - 1 > floor ? at - 1 : at + 1;
  }
  // The window starts at a boundary, or at least outside a run of flags,
  // whose pairs are counted from the run's start.
  let start = Math.max(floor, at - WINDOW);
  if (start > floor && isLow(text.charCodeAt(start))) start--;
  while (start > floor && indicatorEndsAt(text, start)) start -= 2;
  const window = text.slice(start, Math.min(text.length, at + WINDOW));
  let best = -1;
  for (const { index } of segments.segment(window)) {
    const place = start + index;
    if (place <= floor || index === 0) continue;
    if (place > at) return best >= 0 ? best : place;
    best = place;
  }
  return best >= 0 ? best : Math.min(text.length, start + window.length);
}

/** `text` cut to at most `units` UTF-16 units, ending between two characters. */
export function cutText(text: string, units: number): string {
  return text.length <= units ? text : text.slice(0, boundaryAtOrBefore(text, units));
}

/** `text` cut to about `units` and marked with an ellipsis when it was longer. */
export function shortened(text: string, units: number): string {
  return text.length > units ? `${cutText(text, units - 1)}…` : text;
}

/** Whether `at` falls between the two halves of a pair of surrogates. */
export function splitsPair(text: string, at: number): boolean {
  return at > 0 && at < text.length && isHigh(text.charCodeAt(at - 1)) && isLow(text.charCodeAt(at));
}

/** Characters (code points) of `text` from `from` to `to`, as the composer counts them. */
export function countCharacters(text: string, from = 0, to = text.length): number {
  let count = to - from;
  for (let i = from; i < to - 1; i++) {
    if (isHigh(text.charCodeAt(i)) && isLow(text.charCodeAt(i + 1))) {
      count--;
      i++;
    }
  }
  return count;
}

/** UTF-16 units of a run without spaces between two places where a line may wrap. */
export const WRAP_RUN = 64;

const LONG_RUN = new RegExp(`\\S{${WRAP_RUN + 1},}`, 'g');

/**
 * `text` in pieces between which a line may wrap: a run without spaces is
 * parted after about every WRAP_RUN units, always between two characters.
 * The engine lays out one unbroken word in time that grows with its length
 * on every line it wraps (a 2 MB word held the page for minutes). Null when
 * no run is long enough to need it.
 */
export function wrapPieces(text: string): string[] | null {
  let pieces: string[] | null = null;
  let taken = 0;
  LONG_RUN.lastIndex = 0;
  for (let run = LONG_RUN.exec(text); run !== null; run = LONG_RUN.exec(text)) {
    const end = run.index + run[0].length;
    let from = run.index;
    for (let at = from + WRAP_RUN; at < end; at = from + WRAP_RUN) {
      const place = boundaryAtOrBefore(text, at, from);
      if (place >= end) break;
      pieces ??= [];
      pieces.push(text.slice(taken, place));
      taken = from = place;
    }
  }
  if (pieces === null) return null;
  pieces.push(text.slice(taken));
  return pieces;
}
