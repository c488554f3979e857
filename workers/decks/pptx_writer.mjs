// Writes a deck as an editable PowerPoint file: a title slide, then one
// slide per content slide with its title, subtitle and paragraphs as real
// text (bullets keep their levels), speaker notes attached.
import PptxGenJS from 'pptxgenjs';
import { writeOutput } from './output_file.mjs';

const THEMES = {
  business: { background: 'FFFFFF', title: '1F3864', text: '262626', accent: '2E75B6', muted: '595959' },
  minimal: { background: 'FFFFFF', title: '111111', text: '333333', accent: '888888', muted: '777777' },
  dark: { background: '1E1E1E', title: 'FFFFFF', text: 'E6E6E6', accent: '4FC3F7', muted: 'B0B0B0' },
  warm: { background: 'FFF8F0', title: '7A3E00', text: '3D2B1F', accent: 'E07A2F', muted: '8C6D57' },
};

export function themeNamed(name) {
  return THEMES[typeof name === 'string' ? name.trim().toLowerCase() : ''] || THEMES.business;
}

// Slide size of the 16:9 layout, in inches.
const WIDTH = 10;
const HEIGHT = 5.625;

function addTitleSlide(pptx, deck, theme) {
  const slide = pptx.addSlide();
  slide.background = { color: theme.background };
  slide.addShape(pptx.ShapeType.rect, { x: 0.6, y: 2.55, w: 1.2, h: 0.06, fill: { color: theme.accent }, line: { color: theme.accent } });
  slide.addText(deck.title, { x: 0.6, y: 1.1, w: WIDTH - 1.2, h: 1.4, fontSize: 36, bold: true, color: theme.title, valign: 'bottom', fit: 'shrink' });
  if (deck.subtitle) {
    slide.addText(deck.subtitle, { x: 0.6, y: 2.8, w: WIDTH - 1.2, h: 0.9, fontSize: 20, color: theme.muted, valign: 'top', fit: 'shrink' });
  }
  if (deck.notes) slide.addNotes(deck.notes);
}

function paragraphRuns(paragraphs, theme) {
  return paragraphs.map((p) => ({
    text: p.text,
    options: {
      bullet: p.bullet ? { indent: 18 } : false,
      indentLevel: p.bullet ? p.level : 0,
      fontFace: p.code ? 'Courier New' : undefined,
      fontSize: p.code ? 14 : p.level > 0 ? 16 : 18,
      color: p.code ? theme.muted : theme.text,
      breakLine: true,
      paraSpaceAfter: 6,
    },
  }));
}

function addContentSlide(pptx, content, theme) {
  const slide = pptx.addSlide();
  slide.background = { color: theme.background };
  let top = 0.4;
  if (content.title) {
    slide.addText(content.title, { x: 0.5, y: 0.3, w: WIDTH - 1, h: 0.8, fontSize: 28, bold: true, color: theme.title, valign: 'middle', fit: 'shrink' });
    slide.addShape(pptx.ShapeType.rect, { x: 0.5, y: 1.12, w: WIDTH - 1, h: 0.03, fill: { color: theme.accent }, line: { color: theme.accent } });
    top = 1.3;
  }
  if (content.subtitle) {
    slide.addText(content.subtitle, { x: 0.5, y: top, w: WIDTH - 1, h: 0.5, fontSize: 18, italic: true, color: theme.muted, fit: 'shrink' });
    top += 0.55;
  }
  if (content.paragraphs.length > 0) {
    slide.addText(paragraphRuns(content.paragraphs, theme), {
      x: 0.5, y: top, w: WIDTH - 1, h: HEIGHT - top - 0.35, valign: 'top', fit: 'shrink',
    });
  }
  if (content.notes) slide.addNotes(content.notes);
}

/** Writes `deck` to `outputPath` (whatever its extension) and answers the
 *  number of slides written. `titleSlide` false leaves out the title slide
 *  (a Markdown deck carries its own). */
export async function writePptx(deck, outputPath, { theme = 'business', titleSlide = true } = {}) {
  const colours = themeNamed(theme);
  const pptx = new PptxGenJS();
  pptx.layout = 'LAYOUT_16x9';
  pptx.title = deck.title;
  if (titleSlide) addTitleSlide(pptx, deck, colours);
  for (const content of deck.slides) addContentSlide(pptx, content, colours);
  const bytes = await pptx.write({ outputType: 'nodebuffer', compression: true });
  await writeOutput(outputPath, bytes);
  return deck.slides.length + (titleSlide ? 1 : 0);
}
