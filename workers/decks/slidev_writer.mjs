// Slidev Markdown: a head matter block with the deck's settings, a title
// slide, then one slide per entry separated by "---", with its own
// front matter when it names a layout.
import yaml from 'js-yaml';

function frontMatter(fields) {
  return `---\n${yaml.dump(fields, { lineWidth: -1 }).trimEnd()}\n---`;
}

// A line of "---" inside a slide's own text would end the slide there;
// "***" draws the same rule without splitting the deck.
function safeBody(text) {
  return text
    .split(/\r?\n/)
    .map((line) => (/^\s*---+\s*$/.test(line) ? line.replace(/-/g, '*') : line))
    .join('\n')
    .trim();
}

function slideBody(slide) {
  const parts = [`# ${slide.title.replace(/\r?\n/g, ' ')}`];
  const content = safeBody(slide.content || '');
  if (content) parts.push(content);
  if (slide.bullets.length) parts.push(slide.bullets.map((b) => `- ${b.replace(/\r?\n/g, ' ')}`).join('\n'));
  return parts.join('\n\n');
}

/** The Markdown of a deck read from a slidev_generate payload. */
export function slidevMarkdown(deck, { theme } = {}) {
  const name = typeof theme === 'string' && theme.trim() ? theme.trim() : 'default';
  const out = [frontMatter({ theme: name, title: deck.title }), '', `# ${deck.title.replace(/\r?\n/g, ' ')}`, ''];
  for (const slide of deck.slides) {
    out.push(slide.layout ? frontMatter({ layout: slide.layout }) : '---', '', slideBody(slide), '');
  }
  return out.join('\n');
}

/** The same slides as Marp Markdown, for the formats Marp renders. */
export function marpMarkdownOf(deck) {
  const out = [`# ${deck.title.replace(/\r?\n/g, ' ')}`];
  for (const slide of deck.slides) out.push('---', slideBody(slide));
  return out.join('\n\n') + '\n';
}
