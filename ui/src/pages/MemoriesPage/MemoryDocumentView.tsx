// One memory document, rendered with the product's Markdown renderer.

import type { JSX } from 'preact';
import { MarkdownContent } from '../../lib/markdown/MarkdownContent';

export function MemoryDocumentView({ doc }: { doc: string }): JSX.Element {
  return <MarkdownContent class="memory-document selectable" source={doc} data-testid="memory-document" />;
}
