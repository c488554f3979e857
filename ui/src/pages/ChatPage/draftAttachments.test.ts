import { describe, expect, it } from 'vitest';
import { appendDrafts, formatSize, readDrafts } from './draftAttachments';

describe('readDrafts', () => {
  it('reads the stored drafts in pick order and skips records without an id', () => {
    const drafts = readDrafts([
      { id: 'attachment_1', fileName: 'a.txt', sizeBytes: 12, status: 'parsed', error: '' },
      { fileName: 'no id' },
      null,
      { id: 'attachment_2', fileName: '', sizeBytes: null, status: 'unsupported', error: 'Could not parse file content yet: x' },
    ]);
    expect(drafts).toEqual([
      { id: 'attachment_1', fileName: 'a.txt', sizeBytes: 12, status: 'parsed', error: '' },
      { id: 'attachment_2', fileName: 'attachment_2', sizeBytes: null, status: 'unsupported', error: 'Could not parse file content yet: x' },
    ]);
    expect(readDrafts(null)).toEqual([]);
  });
});

describe('appendDrafts', () => {
  it('adds a pick after the shown drafts without repeating an id', () => {
    const [a, b, c] = readDrafts([{ id: 'a' }, { id: 'b' }, { id: 'c' }]);
    expect(appendDrafts([a, b], [b, c]).map((draft) => draft.id)).toEqual(['a', 'b', 'c']);
  });
});

describe('formatSize', () => {
  it.each([
    [null, ''],
    [-1, ''],
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1280, '1.3 KB'],
    [10240, '10 KB'],
    [1024 * 1024 - 1, '1024 KB'],
    [1024 * 1024, '1.0 MB'],
    [52428800, '50 MB'],
  ])('%s bytes read %s', (bytes, shown) => {
    expect(formatSize(bytes)).toBe(shown);
  });
});
