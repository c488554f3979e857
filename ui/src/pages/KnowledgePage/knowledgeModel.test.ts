import { describe, expect, test } from 'vitest';
import { canSwitchRetrieval, documentLabel, pickBase, readBases, readDocumentAnswer, readDocuments } from './knowledgeModel';

const DEFAULT = { id: 'kb_default', name: 'Default Knowledge Base', description: 'Local', documentCount: 2, chunkCount: 8, createdAt: 1, updatedAt: 2 };
const OTHER = { id: 'kb_1', name: 'Notes', description: '', documentCount: 0, chunkCount: 0, createdAt: 1, updatedAt: 3 };

describe('bases as listed', () => {
  test('keep the program order and mark the default base, dropping rows without an id', () => {
    const bases = readBases([DEFAULT, OTHER, { name: 'no id' }, 'junk']);
    expect(bases.map((base) => [base.id, base.isDefault, base.documentCount, base.chunkCount])).toEqual([
      ['kb_default', true, 2, 8],
      ['kb_1', false, 0, 0],
    ]);
    expect(readBases(null)).toEqual([]);
  });

  test.each([
    ['kb_1', 'kb_1'],
    ['kb_gone', 'kb_default'],
    [null, 'kb_default'],
  ])('the chosen base %j shows as %j', (chosen, shown) => {
    expect(pickBase(readBases([DEFAULT, OTHER]), chosen)).toBe(shown);
  });

  test('no base at all shows none', () => {
    expect(pickBase([], 'kb_1')).toBeNull();
  });
});

describe('documents as listed', () => {
  const READY = {
    id: 'doc_1', knowledgeBaseId: 'kb_default', title: 'Guide', fileName: 'Guide.md', filePath: '/x', sourceUrl: '',
    fileType: 'md', status: 'ready', error: '', chunkCount: 3, retrievalEnabled: true, createdAt: 5, updatedAt: 6,
  };

  test('read status, counts and the retrieval flag', () => {
    const [ready, empty] = readDocuments([
      READY,
      { ...READY, id: 'doc_2', title: '', status: 'empty', error: 'No searchable text was extracted.', chunkCount: 0, retrievalEnabled: false },
    ]);
    expect(ready).toMatchObject({ status: 'ready', chunkCount: 3, retrievalEnabled: true, updatedAt: 6 });
    expect(canSwitchRetrieval(ready!)).toBe(true);
    expect(empty).toMatchObject({ status: 'empty', error: 'No searchable text was extracted.' });
    expect(canSwitchRetrieval(empty!)).toBe(false);
    expect(documentLabel(empty!)).toBe('Guide.md');
  });

  test('an import answer is one document, or null for a cancelled dialog', () => {
    expect(readDocumentAnswer(READY)?.id).toBe('doc_1');
    expect(readDocumentAnswer(null)).toBeNull();
  });
});
