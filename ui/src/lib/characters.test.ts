// Places to wrap, cuts and counts keep every character whole: emoji outside
// the basic plane, flags, joined emoji, letters with their marks.
import { describe, expect, it } from 'vitest';
import { WRAP_RUN, boundaryAtOrBefore, countCharacters, cutText, wrapPieces } from './characters';

const segmenter = new Intl.Segmenter(undefined, { granularity: 'grapheme' });

/** Every place between two characters of `text`, as the engine's segmenter sees them. */
function boundaries(text: string): Set<number> {
  const places = new Set<number>([text.length]);
  for (const { index } of segmenter.segment(text)) places.add(index);
  return places;
}

/** The longest character of `text`, in UTF-16 units. */
function widest(text: string): number {
  let most = 0;
  for (const { segment } of segmenter.segment(text)) most = Math.max(most, segment.length);
  return most;
}

const TEXTS = [
  { name: 'a run of 300 emoji', text: '😀'.repeat(300) },
  { name: 'a run of flags', text: '🇨🇳🇯🇵🇹🇭'.repeat(60) },
  { name: 'joined family emoji', text: '👨‍👩‍👧‍👦'.repeat(40) },
  { name: 'emoji with skin tones', text: '👍🏽✌🏿'.repeat(50) },
  { name: 'a Chinese paragraph with emoji', text: '今天天气很好，我们去公园散步吧😀大家都很开心🎉然后一起吃了晚饭🍜'.repeat(20) },
  { name: 'Thai letters with their marks', text: 'ภาษาไทยเป็นภาษาที่มีวรรณยุกต์และสระที่ซ้อนกันอยู่'.repeat(20) },
  { name: 'Devanagari', text: 'हिन्दीभाषाकेअक्षरसंयुक्तहोतेहैं'.repeat(20) },
  { name: 'decomposed accents', text: 'e\u0301a\u0300o\u0308'.repeat(100) },
  { name: 'an endless ASCII word', text: 'A'.repeat(1000) },
];

describe('places to wrap a long run without spaces', () => {
  it.each(TEXTS)('$name: parted only between characters', ({ text }) => {
    const pieces = wrapPieces(text);
    expect(pieces).not.toBeNull();
    expect(pieces!.join('')).toBe(text);
    const places = boundaries(text);
    let at = 0;
    for (const piece of pieces!) {
      expect(piece.length).toBeGreaterThan(0);
      expect(piece.length).toBeLessThanOrEqual(Math.max(WRAP_RUN, widest(text)));
      at += piece.length;
      expect(places.has(at), `a cut ${at} units in`).toBe(true);
    }
  });

  it('leaves short words and spaced text alone', () => {
    expect(wrapPieces('short words, 中文 and 😀 here')).toBeNull();
    expect(wrapPieces(`${'word '.repeat(500)}`)).toBeNull();
  });
});

describe('cuts and counts', () => {
  it.each(TEXTS)('$name: a cut anywhere ends between characters', ({ text }) => {
    const places = boundaries(text);
    for (let units = 1; units < text.length; units += 7) {
      const cut = cutText(text, units);
      expect(cut.length).toBeLessThanOrEqual(Math.max(units, widest(text)));
      expect(places.has(cut.length), `cut at ${units} ended at ${cut.length}`).toBe(true);
      expect(boundaryAtOrBefore(text, cut.length)).toBe(cut.length);
    }
  });

  it.each([
    { text: '😀'.repeat(20000), characters: 20000 },
    { text: '中文😀a', characters: 4 },
    { text: '\ud800 lone halves \udc00', characters: 15 },
    { text: '', characters: 0 },
  ])('$characters characters are counted as the composer counts them', ({ text, characters }) => {
    expect(countCharacters(text)).toBe(characters);
  });
});
