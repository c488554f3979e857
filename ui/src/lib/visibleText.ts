// Characters that change how text reads without being seen: the bidirectional
// embeddings, overrides and isolates (U+202E turns "gnp.exe" into what reads
// as "exe.png"), the direction marks, the zero-width space, joiners and word
// joiner, the byte-order mark and the tag characters that can smuggle a whole
// hidden sentence. Names the user must judge (titles, file names) and rendered
// replies show each of them as its code, "[U+202E]", so nothing reorders or
// hides the text around it.
//
// Two uses stay untouched because they draw visible glyphs: a zero-width
// joiner between two pictographs (the family and profession emoji), the
// first of which may carry its emoji presentation selector or a skin tone
// (the rainbow flag, the heart on fire, a technologist with a skin tone),
// and the tag characters of a subdivision flag after U+1F3F4.

const HIDDEN_CLASS = '[\\u061C\\u200B-\\u200F\\u202A-\\u202E\\u2060-\\u2064\\u2066-\\u2069\\uFEFF\\u{E0001}\\u{E0020}-\\u{E007F}]';
const HIDDEN_ANY = new RegExp(HIDDEN_CLASS, 'u');
const HIDDEN_ONE = new RegExp(`^${HIDDEN_CLASS}$`, 'u');
const PICTOGRAPH = /\p{Extended_Pictographic}/u;
const BLACK_FLAG = 0x1f3f4;
const ZWJ = 0x200d;
const EMOJI_PRESENTATION = 0xfe0f;
const SKIN_TONE_FIRST = 0x1f3fb;
const SKIN_TONE_LAST = 0x1f3ff;
const TAG_FIRST = 0xe0020;
const TAG_LAST = 0xe007f;

/** The text's code points, for looking at neighbours without splitting pairs. */
function codePoints(text: string): number[] {
  return Array.from(text, (char) => char.codePointAt(0) as number);
}

function isPictograph(point: number | undefined): boolean {
  return point !== undefined && PICTOGRAPH.test(String.fromCodePoint(point));
}

function isTag(point: number): boolean {
  return point >= TAG_FIRST && point <= TAG_LAST;
}

/** Whether the point only dresses the pictograph before it: the emoji presentation selector or a skin tone. */
function dressesEmoji(point: number): boolean {
  return point === EMOJI_PRESENTATION || (point >= SKIN_TONE_FIRST && point <= SKIN_TONE_LAST);
}

/** Whether a joiner at `index` joins two emoji: a pictograph (with its selector or skin tone) before it, one after. */
function joinsEmoji(points: number[], index: number): boolean {
  let before = index - 1;
  while (before > 0 && dressesEmoji(points[before])) before--;
  return isPictograph(points[before]) && isPictograph(points[index + 1]);
}

/** Whether the character at `index` belongs to a sequence that draws a visible emoji. */
function drawsEmoji(points: number[], index: number): boolean {
  const point = points[index];
  if (point === ZWJ) return joinsEmoji(points, index);
  if (!isTag(point)) return false;
  let start = index;
  while (start > 0 && isTag(points[start - 1])) start--;
  return points[start - 1] === BLACK_FLAG;
}

function code(point: number): string {
  return `[U+${point.toString(16).toUpperCase().padStart(4, '0')}]`;
}

/** True when the text holds a character `showHidden` would spell out. */
export function hasHidden(text: string): boolean {
  return HIDDEN_ANY.test(text);
}

/**
 * The text with every invisible direction or spacing control written as its
 * code point ("[U+202E]"). Text without them comes back as the same string.
 */
export function showHidden(text: string): string {
  if (!hasHidden(text)) return text;
  const points = codePoints(text);
  let out = '';
  points.forEach((point, index) => {
    const char = String.fromCodePoint(point);
    out += HIDDEN_ONE.test(char) && !drawsEmoji(points, index) ? code(point) : char;
  });
  return out;
}
