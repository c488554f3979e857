// The deck every output is made from: a title, an optional subtitle and
// notes, and content slides of paragraphs (plain, bulleted at a level, or
// code). The payloads of the deck tools are read into it here, leniently:
// the model writes them, so a missing field is left out rather than refused,
// and only a shape that cannot be a slide is an error.

export class DeckError extends Error {}

/** Trimmed text of a value that is a string, else ''. */
export function textOf(value) {
  return typeof value === 'string' ? value.trim() : '';
}

function bulletsOf(value, where) {
  if (value === undefined || value === null) return [];
  if (!Array.isArray(value)) throw new DeckError(`${where}.bullets must be an array of strings`);
  return value
    .map((item) => (typeof item === 'string' || typeof item === 'number' ? String(item).trim() : ''))
    .filter(Boolean)
    .map((text) => ({ text, bullet: true, level: 0 }));
}

/** Paragraphs of a block of plain text: Markdown-style "- " and "* " lines
 *  become bullets (two spaces of indent per level), the rest plain lines. */
export function paragraphsOfText(text) {
  const out = [];
  for (const raw of String(text).split(/\r?\n/)) {
    if (!raw.trim()) continue;
    const bullet = /^(\s*)[-*+]\s+(.*)$/.exec(raw);
    if (bullet) {
      out.push({ text: bullet[2].trim(), bullet: true, level: Math.min(4, Math.floor(bullet[1].length / 2)) });
    } else {
      out.push({ text: raw.trim(), bullet: false, level: 0 });
    }
  }
  return out;
}

function slideObject(slide, index) {
  const where = `slides[${index}]`;
  if (typeof slide === 'string') return { title: slide.trim() };
  if (slide === null || typeof slide !== 'object' || Array.isArray(slide)) {
    throw new DeckError(`${where} must be an object with a title`);
  }
  return slide;
}

/** The deck of a pptx_generate payload. */
export function deckFromOutline(payload) {
  if (!Array.isArray(payload.slides) || payload.slides.length === 0) {
    throw new DeckError('slides must be a non-empty array');
  }
  const slides = payload.slides.map((raw, index) => {
    const slide = slideObject(raw, index);
    return {
      title: textOf(slide.title) || `Slide ${index + 1}`,
      subtitle: textOf(slide.subtitle),
      paragraphs: bulletsOf(slide.bullets, `slides[${index}]`),
      notes: textOf(slide.notes),
    };
  });
  const audience = textOf(payload.audience);
  return {
    title: textOf(payload.title) || slides[0].title,
    subtitle: textOf(payload.subtitle),
    notes: audience ? `Audience: ${audience}` : '',
    slides,
  };
}

/** The deck of a slidev_generate payload; `layout` is kept for the
 *  Markdown writer. */
export function deckFromSlidev(payload) {
  if (!Array.isArray(payload.slides) || payload.slides.length === 0) {
    throw new DeckError('slides must be a non-empty array');
  }
  const slides = payload.slides.map((raw, index) => {
    const slide = slideObject(raw, index);
    const content = typeof slide.content === 'string' ? slide.content : '';
    return {
      title: textOf(slide.title) || `Slide ${index + 1}`,
      subtitle: '',
      content,
      bullets: bulletsOf(slide.bullets, `slides[${index}]`).map((p) => p.text),
      layout: textOf(slide.layout),
      paragraphs: [...paragraphsOfText(content), ...bulletsOf(slide.bullets, `slides[${index}]`)],
      notes: '',
    };
  });
  return { title: textOf(payload.title) || slides[0].title, subtitle: '', notes: '', slides };
}
