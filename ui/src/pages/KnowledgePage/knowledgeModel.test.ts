import { describe, expect, test } from 'vitest';
import { chunkProblem, isEdited, readChunks } from './chunkModel';
import { PREVIEW_UNITS, itemOrigin, itemPreview, readItems } from './itemModel';
import { canSwitchRetrieval, documentLabel, fileKind, indexPercent, knowledgeView, pickBase, readBases, readDocumentAnswer, readDocuments, readIndexProgress } from './knowledgeModel';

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

  test.each([
    [{ reason: 'time', pagesRead: 2, pageCount: 3 }, { reason: 'time', pagesRead: 2, pageCount: 3 }],
    [{ reason: 'a later bound', pagesRead: 1 }, { reason: 'other', pagesRead: 1, pageCount: 0 }],
    [null, null],
    [undefined, null],
    ['pages', null],
  ])('a reading cut short as %j reads as %j', (cut, read) => {
    expect(readDocumentAnswer({ ...READY, cut })?.cut).toEqual(read);
  });

  test('an import answer is one document, or null for a cancelled dialog', () => {
    expect(readDocumentAnswer(READY)?.id).toBe('doc_1');
    expect(readDocumentAnswer(null)).toBeNull();
  });
});

describe('chunks as listed', () => {
  const CHUNK = {
    id: 'chunk_1', documentId: 'doc_1', knowledgeBaseId: 'kb_default', title: 'Guide', content: '  Edited text ',
    originalContent: 'Imported text', source: 'Guide.md', pageNumber: null, chunkIndex: 0, enabled: true, createdAt: 1, updatedAt: 2,
  };

  test('keep their texts as stored, a missing page and a switched-off flag', () => {
    const [edited, plain] = readChunks([CHUNK, { ...CHUNK, id: 'chunk_2', content: 'Same', originalContent: ' Same', pageNumber: 3, chunkIndex: 1, enabled: false }, { content: 'no id' }]);
    expect(edited).toMatchObject({ content: '  Edited text ', pageNumber: null, enabled: true });
    expect(plain).toMatchObject({ pageNumber: 3, chunkIndex: 1, enabled: false });
    expect([isEdited(edited!), isEdited(plain!)]).toEqual([true, false]);
    // A chunk without an original (written before originals were kept) never counts as edited.
    expect(isEdited({ ...edited!, originalContent: '' })).toBe(false);
  });

  test.each([
    ['Title', 'Text', null],
    [' ', 'Text', 'required'],
    ['Title', '\n\t ', 'required'],
  ])('title %j and text %j: %j', (title, content, problem) => {
    expect(chunkProblem(title, content)).toBe(problem);
  });
});

describe('knowledge items', () => {
  test.each([
    ['local', { kind: 'local' }],
    ['', { kind: 'local' }],
    ['dify:Team wiki', { kind: 'outside', dialect: 'dify', name: 'Team wiki' }],
    ['standard:a:b', { kind: 'outside', dialect: 'standard', name: 'a:b' }],
  ])('the provider %j comes from %j', (provider, origin) => {
    expect(itemOrigin(provider)).toEqual(origin);
  });

  test('are read with a missing score as none', () => {
    const [item] = readItems([{ id: 'c1', title: 'T', content: 'C', source: '', provider: 'local', score: null, sourceUrl: null, metadataJson: null, createdAt: 1, updatedAt: 2 }]);
    expect(item).toMatchObject({ id: 'c1', score: null, sourceUrl: '', updatedAt: 2 });
  });

  test('show the beginning of a long text only, never half of a pair', () => {
    const short = 'x'.repeat(PREVIEW_UNITS);
    expect(itemPreview(short)).toBe(short);
    const head = 'x'.repeat(PREVIEW_UNITS - 1);
    expect(itemPreview(`${head}😀${'word '.repeat(10)}`)).toBe(`${head}…`);
    expect(itemPreview(`${head}y😀`)).toBe(`${head}y…`);
  });
});

test.each([
  ['manual', 'manual'],
  ['PDF', 'pdf'],
  ['docx', 'word'],
  ['web', 'web'],
  ['md', 'markdown'],
  ['rtf', 'other'],
])('the file type %j is a %j document', (fileType, kind) => {
  expect(fileKind(fileType)).toBe(kind);
});

test.each([
  [undefined, 'documents'],
  ['sources', 'sources'],
  ['export', 'export'],
  ['nonsense', 'documents'],
])('the address part %j opens the %j view', (segment, view) => {
  expect(knowledgeView(segment)).toBe(view);
});

describe('search index rebuild progress', () => {
  test.each([
    [{ done: 250, total: 1000, finished: false }, 25],
    [{ done: 999, total: 1000, finished: false }, 99],
    // Chunks added while the rebuild runs can take the count past the first total.
    [{ done: 1200, total: 1000, finished: false }, 100],
    [{ done: 0, total: 0, finished: true }, 0],
  ])('%j shows %i%%', (payload, percent) => {
    const progress = readIndexProgress(payload);
    expect(progress).not.toBeNull();
    expect(indexPercent(progress!)).toBe(percent);
  });

  test.each([null, 'x', { done: 1, total: 2 }, { done: '1', total: 2, finished: false }])('%j is no progress', (payload) => {
    expect(readIndexProgress(payload)).toBeNull();
  });
});
