import { describe, expect, test } from 'vitest';
import {
  confidenceLabel,
  pageQuality,
  extractorKind,
  readNote,
  crawlConfig,
  DEFAULT_FORM,
  formProblem,
  importable,
  importInput,
  readPreview,
  type WebImportForm,
} from './webImportModel';

const form = (changes: Partial<WebImportForm>): WebImportForm => ({ ...DEFAULT_FORM, ...changes });

describe('the web import form', () => {
  test.each([
    [{ url: '  ' }, 'urlRequired'],
    [{ url: 'example.com' }, 'urlScheme'],
    [{ url: 'ftp://example.com' }, 'urlScheme'],
    [{ url: 'https://gitlab.com/a/b', mode: 'github' as const }, 'githubHost'],
    [{ url: 'https://github.com.evil.org/a', mode: 'github' as const }, 'githubHost'],
    [{ url: 'https://github.com/a/b', mode: 'github' as const }, null],
    [{ url: 'https://e.com', mode: 'site' as const, maxPages: '-1' }, 'number'],
    [{ url: 'https://e.com', mode: 'site' as const, delayMs: '1.5' }, 'number'],
    [{ url: ' HTTPS://e.com ', mode: 'site' as const }, null],
  ])('%o gives %s', (changes, problem) => {
    expect(formProblem(form(changes))).toBe(problem);
  });

  test('only site mode follows links and honours the crawl settings', () => {
    const site = crawlConfig(form({ url: ' https://e.com ', mode: 'site', maxPages: '7', maxDepth: '3', delayMs: '0' }));
    expect(site).toEqual({ startUrl: 'https://e.com', mode: 'site', maxPages: 7, maxDepth: 3, respectRobotsTxt: true, delayMs: 0 });
    const github = crawlConfig(form({ url: 'https://github.com/a/b', mode: 'github', maxPages: '50' }));
    expect(github).toMatchObject({ mode: 'page', maxPages: 1, maxDepth: 1, respectRobotsTxt: false, delayMs: 0 });
  });
});

describe('the preview', () => {
  const answer = {
    startUrl: 'https://e.com',
    pages: [
      { url: 'https://e.com/', title: 'Home', markdown: '# Home', statusCode: 200, wordCount: 2, chunkCount: 1,
        selected: true, extractor: 'html/article', confidence: 0.82, diagnostics: ['note', 3] },
      { url: 'https://e.com/x', markdown: '  ', confidence: null },
      'junk',
    ],
    skippedCount: 4,
    skipped: [{ url: 'https://e.com/gone', reason: 'HTTP 404' }, 'junk', { url: 'https://e.com/big' }],
  };

  test('is read defensively and pages are sent back whole, one at a time', () => {
    const preview = readPreview(answer);
    expect(preview.skippedCount).toBe(4);
    expect(preview.skipped).toEqual([
      { url: 'https://e.com/gone', reason: 'HTTP 404' },
      { url: 'https://e.com/big', reason: '' },
    ]);
    expect(preview.pages).toHaveLength(2);
    expect(preview.pages[0].diagnostics).toEqual(['note']);
    expect(preview.pages[1]).toMatchObject({ selected: false, confidence: null, statusCode: 0 });
    expect(importable(preview.pages[0], true)).toBe(true);
    expect(importable(preview.pages[0], false)).toBe(false);
    expect(importable(preview.pages[1], true)).toBe(false);
    const input = importInput(preview, { ...preview.pages[1], markdown: 'text' }, 'kb_1');
    expect(input).toEqual({
      knowledgeBaseId: 'kb_1',
      startUrl: 'https://e.com',
      pages: [{ ...preview.pages[1], markdown: 'text', confidence: 0, selected: true }],
    });
    expect(readPreview(null)).toEqual({ startUrl: '', pages: [], skippedCount: 0, skipped: [] });
  });

  test.each([
    [0.824, '82%'],
    [1, '100%'],
    [null, '–'],
    [1.7, '100%'],
  ])('confidence %s reads %s', (value, label) => {
    expect(confidenceLabel(value)).toBe(label);
  });

  test.each([
    ['Used cleaned full-page body as a fallback.', { kind: 'wholePage' }],
    [' Extracted content was too short or had no body text to chunk. ', { kind: 'tooShort' }],
    ['Fetched GitHub content from https://raw.githubusercontent.com/o/r/main/README.md.', { kind: 'githubFetched', url: 'https://raw.githubusercontent.com/o/r/main/README.md' }],
    ['Fetched README through GitHub API on branch dev/next.', { kind: 'readmeBranch', branch: 'dev/next' }],
    ['Something new the program says.', { kind: 'other', text: 'Something new the program says.' }],
  ])('the note %j is read as %j', (note, expected) => {
    expect(readNote(note)).toEqual(expected);
  });

  test('extractors have words', () => {
    expect(['html/body-fallback', 'html/role-main', 'github/readme-raw', 'pdf/unknown'].map(extractorKind)).toEqual(['wholePage', 'main', 'readme', null]);
  });

  // The program's confidence falls with length: a short article is clean, not rough.
  test.each([
    ['a short page read from its article', 'html/article', 0.37, 'Short notice.', 'good'],
    ['a short page read from its main part', 'html/role-main', 0.2, 'Hours: 9-5.', 'good'],
    ['a long readable page', 'html/readability', 0.82, 'text', 'good'],
    ['a short readable page', 'html/readability', 0.5, 'text', 'fair'],
    ['a whole body, long', 'html/body-fallback', 0.6, 'text', 'fair'],
    ['a whole body, short', 'html/body-fallback', 0.2, 'text', 'poor'],
    ['an extractor the page does not know', 'pdf/unknown', 0.31, 'text', 'poor'],
    ['a page without text', 'html/article', 0.9, '  ', 'empty'],
  ])('%s', (_what, extractor, confidence, markdown, quality) => {
    expect(pageQuality({ extractor, confidence, markdown })).toBe(quality);
  });
});
