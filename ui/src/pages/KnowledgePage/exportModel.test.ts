import { describe, expect, test } from 'vitest';
import { exportFileCount, exportInput, exportProblem, isInside, newExportForm, readExportResult, withFormat, type ExportForm } from './exportModel';

describe('what an export asks for', () => {
  const form = { ...newExportForm('kb_1'), documentIds: ['doc_1'] };

  test.each<[string, Partial<ExportForm>, Record<string, unknown>]>([
    ['every base', { scope: 'all' }, { scope: 'all', baseId: null, documentIds: [] }],
    ['one base', { scope: 'base' }, { scope: 'base', baseId: 'kb_1', documentIds: [] }],
    ['chosen documents', { scope: 'selection' }, { scope: 'selection', baseId: null, documentIds: ['doc_1'] }],
  ])('%s names only what that scope reads', (_name, change, expected) => {
    expect(exportInput({ ...form, ...change })).toMatchObject({ ...expected, documentId: null, chunkIds: [] });
  });

  test('carries every key the program requires, with outside files only beside the others', () => {
    const input = exportInput({ ...form, includeSourceFiles: false, includeExternalSourceFiles: true, zip: true, outputDir: '/tmp/out' });
    expect(Object.keys(input)).toEqual([
      'scope', 'baseId', 'documentId', 'documentIds', 'chunkIds', 'formats', 'includeMetadata',
      'includeDisabledChunks', 'includeSourceFiles', 'includeExternalSourceFiles', 'zip', 'outputDir',
    ]);
    expect(input).toMatchObject({ includeSourceFiles: false, includeExternalSourceFiles: false, zip: true, outputDir: '/tmp/out' });
    expect(exportInput({ ...form, includeSourceFiles: true, includeExternalSourceFiles: true }).includeExternalSourceFiles).toBe(true);
  });

  test.each<[Partial<ExportForm>, string | null]>([
    [{}, null],
    [{ formats: [] }, 'format'],
    [{ scope: 'base', baseId: '' }, 'base'],
    [{ scope: 'all', baseId: '' }, null],
    [{ scope: 'selection', documentIds: [] }, 'documents'],
  ])('the form %j has the problem %j', (change, problem) => {
    expect(exportProblem({ ...form, ...change })).toBe(problem);
  });

  test('formats keep their fixed order however they are switched', () => {
    expect(withFormat(withFormat(['markdown'], 'txt', true), 'json', true)).toEqual(['markdown', 'json', 'txt']);
    expect(withFormat(['markdown', 'txt'], 'markdown', false)).toEqual(['txt']);
  });
});

describe('what an export answered', () => {
  const answer = {
    exportId: 'knowledge_export_1', path: '/data/knowledge/exports/Veltrin-knowledge-1.zip', openedPath: '/data/knowledge/exports',
    baseCount: 2, documentCount: 3, chunkCount: 9, sourceFileCount: 1, createdAt: 1,
  };

  test('counts the files: README and manifest, the Markdown tree, one per other format, the copied sources', () => {
    const result = readExportResult(answer, true)!;
    expect(exportFileCount(result, ['markdown'])).toBe(2 + 1 + (1 + 2 + 3));
    expect(exportFileCount(result, ['markdown', 'json', 'jsonl', 'txt'])).toBe(2 + 1 + (1 + 2 + 3) + 3);
    expect(exportFileCount({ ...result, sourceFileCount: 0 }, ['jsonl'])).toBe(3);
  });

  test('an answer without a path is no result', () => {
    expect(readExportResult({ ...answer, path: '' }, false)).toBeNull();
    expect(readExportResult(null, false)).toBeNull();
  });

  test.each([
    ['/data/knowledge/exports', '/data/knowledge', true],
    ['/data/knowledge', '/data/knowledge/', true],
    ['/data/knowledge-old/exports', '/data/knowledge', false],
    ['/data/knowledge/exports', '', false],
  ])('%s lies in %s: %s', (path, folder, inside) => {
    expect(isInside(path, folder)).toBe(inside);
  });
});
