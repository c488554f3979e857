// A memory document as readable blocks. The documents are Markdown organised
// by "##" headings with short lists; this reads that much (headings, lists,
// code fences, paragraphs, **bold** and `code`) into plain data that the page
// renders as elements, so nothing in a document is ever treated as markup.

export type Inline = { kind: 'text' | 'strong' | 'code'; text: string };

export type Block =
  | { kind: 'heading'; level: number; text: Inline[] }
  | { kind: 'list'; ordered: boolean; items: Inline[][] }
  | { kind: 'code'; text: string }
  | { kind: 'paragraph'; lines: Inline[][] };

const HEADING = /^(#{1,6})\s+(.*?)\s*#*\s*$/;
const BULLET = /^\s*[-*+]\s+(.*)$/;
const NUMBERED = /^\s*\d+[.)]\s+(.*)$/;
const FENCE = /^\s*(```|~~~)/;

/** `**bold**` and `` `code` `` spans of one line; everything else is text. */
export function readInline(line: string): Inline[] {
  const out: Inline[] = [];
  const pattern = /(\*\*([^*]+)\*\*|`([^`]+)`)/g;
  let at = 0;
  for (let match = pattern.exec(line); match !== null; match = pattern.exec(line)) {
    if (match.index > at) out.push({ kind: 'text', text: line.slice(at, match.index) });
    out.push(match[2] !== undefined ? { kind: 'strong', text: match[2] } : { kind: 'code', text: match[3] });
    at = match.index + match[0].length;
  }
  if (at < line.length) out.push({ kind: 'text', text: line.slice(at) });
  return out;
}

function listItem(line: string): { ordered: boolean; text: string } | null {
  const bullet = BULLET.exec(line);
  if (bullet) return { ordered: false, text: bullet[1] };
  const numbered = NUMBERED.exec(line);
  return numbered ? { ordered: true, text: numbered[1] } : null;
}

export function readMemoryDocument(doc: string): Block[] {
  const blocks: Block[] = [];
  const lines = doc.replace(/\r\n?/g, '\n').split('\n');
  let index = 0;
  while (index < lines.length) {
    const line = lines[index];
    if (line.trim() === '') {
      index++;
      continue;
    }
    if (FENCE.test(line)) {
      const code: string[] = [];
      index++;
      while (index < lines.length && !FENCE.test(lines[index])) code.push(lines[index++]);
      index++; // the closing fence, when there is one
      blocks.push({ kind: 'code', text: code.join('\n') });
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      blocks.push({ kind: 'heading', level: heading[1].length, text: readInline(heading[2]) });
      index++;
      continue;
    }
    const first = listItem(line);
    if (first) {
      const items: Inline[][] = [];
      for (let item = listItem(lines[index] ?? ''); item && item.ordered === first.ordered; item = listItem(lines[index] ?? '')) {
        items.push(readInline(item.text));
        index++;
      }
      blocks.push({ kind: 'list', ordered: first.ordered, items });
      continue;
    }
    const paragraph: Inline[][] = [];
    while (index < lines.length) {
      const next = lines[index];
      if (next.trim() === '' || FENCE.test(next) || HEADING.test(next) || listItem(next)) break;
      paragraph.push(readInline(next.trim()));
      index++;
    }
    blocks.push({ kind: 'paragraph', lines: paragraph });
  }
  return blocks;
}
