// One memory document rendered from its blocks.

import type { JSX } from 'preact';
import { readMemoryDocument, type Block, type Inline } from './memoryMarkdown';

function Spans({ spans }: { spans: Inline[] }): JSX.Element {
  return (
    <>
      {spans.map((span, index) => {
        if (span.kind === 'strong') return <strong key={index}>{span.text}</strong>;
        if (span.kind === 'code') return <code key={index}>{span.text}</code>;
        return <span key={index}>{span.text}</span>;
      })}
    </>
  );
}

function BlockView({ block }: { block: Block }): JSX.Element {
  switch (block.kind) {
    case 'heading': {
      const Tag = (block.level <= 2 ? 'h3' : 'h4') as 'h3' | 'h4';
      return (
        <Tag class="memory-heading">
          <Spans spans={block.text} />
        </Tag>
      );
    }
    case 'list': {
      const items = block.items.map((item, index) => (
        <li key={index}>
          <Spans spans={item} />
        </li>
      ));
      return block.ordered ? <ol class="memory-list">{items}</ol> : <ul class="memory-list">{items}</ul>;
    }
    case 'code':
      return <pre class="memory-code">{block.text}</pre>;
    case 'paragraph':
      return (
        <p class="memory-paragraph">
          {block.lines.map((line, index) => (
            <span key={index}>
              {index > 0 ? <br /> : null}
              <Spans spans={line} />
            </span>
          ))}
        </p>
      );
  }
}

export function MemoryDocumentView({ doc }: { doc: string }): JSX.Element {
  return (
    <article class="memory-document selectable" data-testid="memory-document">
      {readMemoryDocument(doc).map((block, index) => (
        <BlockView key={index} block={block} />
      ))}
    </article>
  );
}
