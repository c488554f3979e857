import { describe, expect, it } from 'vitest';
import { showHidden } from './visibleText';

describe('hidden characters shown by their codes', () => {
  it.each([
    ['a right-to-left override that disguises an extension', 'invoice\u202Egnp.exe', 'invoice[U+202E]gnp.exe'],
    ['isolates and embeddings, each one spelt out', '\u2066a\u2069\u202Ab\u202C', '[U+2066]a[U+2069][U+202A]b[U+202C]'],
    ['direction marks', 'x\u200Ey\u200Fz\u061C', 'x[U+200E]y[U+200F]z[U+061C]'],
    ['zero-width space, joiner and non-joiner in a name', 'pay\u200Bpal\u200Cco\u200Dm', 'pay[U+200B]pal[U+200C]co[U+200D]m'],
    ['word joiner and byte-order mark', '\uFEFFtitle\u2060', '[U+FEFF]title[U+2060]'],
    ['tag characters smuggling words', 'hi\u{E0069}\u{E0067}', 'hi[U+E0069][U+E0067]'],
    ['a family emoji keeps its joiners', '👩\u200D👩\u200D👧 family', '👩\u200D👩\u200D👧 family'],
    ['a subdivision flag keeps its tags', '\u{1F3F4}\u{E0067}\u{E0062}\u{E0073}\u{E0063}\u{E0074}\u{E007F}', '\u{1F3F4}\u{E0067}\u{E0062}\u{E0073}\u{E0063}\u{E0074}\u{E007F}'],
    ['a joiner after an emoji but before a letter', '😀\u200Dx', '😀[U+200D]x'],
    ...[
      ['a rainbow flag (selector before the joiner)', '\u{1F3F3}\uFE0F\u200D\u{1F308}'],
      ['a heart on fire', '\u2764\uFE0F\u200D\u{1F525}'],
      ['a technologist with a skin tone', '\u{1F469}\u{1F3FD}\u200D\u{1F4BB}'],
      ['an eye in a speech bubble (selectors on both sides)', '\u{1F441}\uFE0F\u200D\u{1F5E8}\uFE0F'],
      ['a man with a skin tone and beard, selector last', '\u{1F9D4}\u{1F3FB}\u200D\u2642\uFE0F'],
    ].map(([what, emoji]) => [`${what} draws as one emoji`, `${emoji} ok`, `${emoji} ok`]),
    ['a selector after a letter does not make its joiner an emoji', 'a\uFE0F\u200D😀', 'a\uFE0F[U+200D]😀'],
    ['a skin tone and joiner before a letter', '👍\u{1F3FD}\u200Dx', '👍\u{1F3FD}[U+200D]x'],
    ['ordinary text in any script', 'Bericht – 报告 – تقرير.pdf', 'Bericht – 报告 – تقرير.pdf'],
  ])('%s', (_what, input, shown) => {
    expect(showHidden(input)).toBe(shown);
  });
});
