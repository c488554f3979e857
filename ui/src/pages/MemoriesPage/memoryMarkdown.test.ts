import { describe, expect, it } from 'vitest';
import { readInline, readMemoryDocument } from './memoryMarkdown';

describe('memory documents', () => {
  it('reads headings, lists, paragraphs and code', () => {
    const doc = [
      '## Background',
      '- Works on **Veltrin** in `C++20`',
      '* Prefers short answers',
      '',
      '## Projects ##',
      '1. Release',
      '2) Docs',
      'A paragraph',
      'on two lines.',
      '```',
      '## not a heading',
      '```',
    ].join('\r\n');
    expect(readMemoryDocument(doc)).toEqual([
      { kind: 'heading', level: 2, text: [{ kind: 'text', text: 'Background' }] },
      {
        kind: 'list',
        ordered: false,
        items: [
          [
            { kind: 'text', text: 'Works on ' },
            { kind: 'strong', text: 'Veltrin' },
            { kind: 'text', text: ' in ' },
            { kind: 'code', text: 'C++20' },
          ],
          [{ kind: 'text', text: 'Prefers short answers' }],
        ],
      },
      { kind: 'heading', level: 2, text: [{ kind: 'text', text: 'Projects' }] },
      { kind: 'list', ordered: true, items: [[{ kind: 'text', text: 'Release' }], [{ kind: 'text', text: 'Docs' }]] },
      { kind: 'paragraph', lines: [[{ kind: 'text', text: 'A paragraph' }], [{ kind: 'text', text: 'on two lines.' }]] },
      { kind: 'code', text: '## not a heading' },
    ]);
  });

  it('keeps markup as text', () => {
    expect(readMemoryDocument('<img src=x onerror=alert(1)>')).toEqual([
      { kind: 'paragraph', lines: [[{ kind: 'text', text: '<img src=x onerror=alert(1)>' }]] },
    ]);
  });

  it.each([
    ['', []],
    ['plain', [{ kind: 'text', text: 'plain' }]],
    ['**unclosed', [{ kind: 'text', text: '**unclosed' }]],
    ['`a` and `b`', [{ kind: 'code', text: 'a' }, { kind: 'text', text: ' and ' }, { kind: 'code', text: 'b' }]],
  ])('inline %j', (line, expected) => {
    expect(readInline(line)).toEqual(expected);
  });

  it('an unclosed fence runs to the end', () => {
    expect(readMemoryDocument('```\nline')).toEqual([{ kind: 'code', text: 'line' }]);
  });
});
