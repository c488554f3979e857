// Marp Markdown through Marp's own renderer: a standalone HTML document of
// the slides (also the page that is printed to PDF), and the same slides read
// from Marp's token stream as a deck of editable text for PowerPoint.
import { Marp } from '@marp-team/marp-core';

function marpFor(theme) {
  const marp = new Marp();
  // The requested theme stands in for "default"; a theme named in the
  // Markdown itself still wins.
  const name = typeof theme === 'string' ? theme.trim() : '';
  if (name && marp.themeSet.has(name)) marp.themeSet.default = marp.themeSet.get(name);
  return marp;
}

function escapeHtml(text) {
  return text.replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
}

// On screen the slides stack, each scaled to the window's width; printing
// uses Marp's own print rules (one slide per page of the slide's size).
const SCREEN_CSS = `
@media screen {
  html, body { margin: 0; background: #e9e9e9; }
  div.marpit > svg[data-marpit-svg] { display: block; width: min(100vw - 32px, 1280px); height: auto;
    margin: 16px auto; box-shadow: 0 2px 8px rgba(0, 0, 0, 0.25); }
}`;

/** A standalone HTML document of the slides and the number of slides. */
export function renderHtml(markdown, { theme, title } = {}) {
  const marp = marpFor(theme);
  const { html, css } = marp.render(markdown);
  const count = (html.match(/<svg data-marpit-svg/g) || []).length;
  const doc = `<!DOCTYPE html>
<html><head><meta charset="UTF-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>${escapeHtml(title || 'Slides')}</title>
<style>${css}</style><style>${SCREEN_CSS}</style></head>
<body>${html}</body></html>
`;
  return { html: doc, count };
}

function inlineText(token) {
  if (!token.children) return token.content;
  let out = '';
  for (const child of token.children) {
    if (child.type === 'text' || child.type === 'code_inline') out += child.content;
    else if (child.type === 'softbreak' || child.type === 'hardbreak') out += ' ';
    else if (child.type === 'image') out += child.content ? `[${child.content}]` : '';
  }
  return out.replace(/\s+/g, ' ').trim();
}

/** The slides of Marp Markdown as a deck: a slide's first heading is its
 *  title, lists keep their nesting, code blocks stay code, and Marp's
 *  presenter comments become the notes. */
export function deckFromMarkdown(markdown, { theme } = {}) {
  const marp = marpFor(theme);
  const { comments } = marp.render(markdown);
  const tokens = marp.markdown.parse(markdown, {});
  const slides = [];
  let slide = null;
  let listDepth = 0;
  let inHeading = false;
  for (const token of tokens) {
    switch (token.type) {
      case 'marpit_slide_open':
        slide = { title: '', subtitle: '', paragraphs: [], notes: '' };
        break;
      case 'marpit_slide_close':
        slide.notes = (comments[slides.length] || []).join('\n\n').trim();
        slides.push(slide);
        slide = null;
        break;
      case 'bullet_list_open':
      case 'ordered_list_open':
        listDepth += 1;
        break;
      case 'bullet_list_close':
      case 'ordered_list_close':
        listDepth -= 1;
        break;
      case 'heading_open':
        inHeading = true;
        break;
      case 'heading_close':
        inHeading = false;
        break;
      case 'inline': {
        if (!slide) break;
        const text = inlineText(token);
        if (!text) break;
        if (inHeading && !slide.title) slide.title = text;
        else if (listDepth > 0) slide.paragraphs.push({ text, bullet: true, level: Math.min(4, listDepth - 1) });
        else slide.paragraphs.push({ text, bullet: false, level: 0 });
        break;
      }
      case 'fence':
      case 'code_block':
        if (!slide) break;
        for (const line of token.content.replace(/\n$/, '').split('\n')) {
          slide.paragraphs.push({ text: line || ' ', bullet: false, level: 0, code: true });
        }
        break;
      default:
        break;
    }
  }
  slides.forEach((s, index) => {
    if (!s.title) s.title = s.paragraphs.length ? '' : `Slide ${index + 1}`;
  });
  return { title: slides.find((s) => s.title)?.title || 'Slides', subtitle: '', notes: '', slides };
}
