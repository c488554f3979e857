import { describe, expect, it } from 'vitest';
import { en } from './en';
import { zh } from './zh';
import { languageTag, readStoredChoice, resolveLanguage } from './language';
import { fill, setLanguage, t } from './index';

describe('stored language choice', () => {
  it.each([
    ['zh-CN', 'zh-CN'],
    ['en', 'en'],
    ['system', 'system'],
    [' en ', 'en'],
    ['zh', 'system'],
    ['EN', 'system'],
    ['', 'system'],
    [null, null],
    [undefined, null],
    [42, null],
    [{ language: 'zh-CN' }, 'zh-CN'],
    [{ uiLanguage: 'en' }, 'en'],
    [{ other: 'en' }, null],
  ])('%j reads as %j', (answer, expected) => {
    expect(readStoredChoice(answer)).toBe(expected);
  });
});

describe('language shown', () => {
  it.each([
    ['zh-CN', 'en-US', 'zh'],
    ['en', 'zh-CN', 'en'],
    ['system', 'zh-TW', 'zh'],
    ['system', 'ZH', 'zh'],
    ['system', 'en-GB', 'en'],
    [null, 'zh-Hans-CN', 'zh'],
    [null, 'fr', 'en'],
    [null, undefined, 'en'],
    [null, '', 'en'],
  ] as const)('choice %j with browser %j shows %j', (choice, browser, expected) => {
    expect(resolveLanguage(choice, browser)).toBe(expected);
  });

  it('sends the tags the program stores', () => {
    expect(languageTag('zh')).toBe('zh-CN');
    expect(languageTag('en')).toBe('en');
  });
});

describe('catalogues', () => {
  // A plural group names its value once, like a plain placeholder.
  const placeholders = (text: string) => [...new Set([...text.matchAll(/\{(\w+)(?:\}|,\s*plural,)/g)].map((m) => m[1]))].sort();

  it('give every key a non-empty text in both languages with the same placeholders', () => {
    const keys = Object.keys(en) as Array<keyof typeof en>;
    expect(Object.keys(zh).sort()).toEqual([...keys].sort());
    for (const key of keys) {
      expect(en[key].trim(), key).not.toBe('');
      expect(zh[key].trim(), key).not.toBe('');
      expect(placeholders(zh[key]), key).toEqual(placeholders(en[key]));
    }
  });

  it('fills placeholders and leaves unknown ones as written', () => {
    expect(fill('Last {count} days', { count: 7 })).toBe('Last 7 days');
    expect(fill('{a} and {b}', { a: 'x' })).toBe('x and {b}');
    expect(fill('{a}', { a: '$& {a}' })).toBe('$& {a}');
    expect(fill('Return {"ok":true} only.', { ok: 1 })).toBe('Return {"ok":true} only.');
  });

  const chunks = '{chunks, plural, one {# chunk} other {# chunks}}';
  it.each([
    [chunks, { chunks: 1 }, '1 chunk'],
    [chunks, { chunks: 0 }, '0 chunks'],
    [chunks, { chunks: 2 }, '2 chunks'],
    [chunks, { chunks: '1,234' }, '1,234 chunks'],
    [chunks, { chunks: '1' }, '1 chunk'],
    [chunks, {}, chunks],
    ['{n, plural, =0 {none} one {# file} other {# files}}', { n: 0 }, 'none'],
    ['{count, plural, one {# step} other {# steps}}, {failed} failed', { count: 1, failed: 1 }, '1 step, 1 failed'],
    ['{count, plural, one {# of {total}} other {# of {total}s}}', { count: 3, total: 'x' }, '3 of xs'],
  ])('%s with %j reads %j', (text, params, expected) => {
    expect(fill(text, params)).toBe(expected);
  });

  // A Chinese value joins Chinese text without the space a Latin name or a number keeps.
  it.each([
    ['{name} 中的文档', { name: '默认知识库' }, '默认知识库中的文档'],
    ['{name} 中的文档', { name: 'Docs' }, 'Docs 中的文档'],
    ['删除 {name}？', { name: '工作助手' }, '删除工作助手？'],
    ['删除 {name}？', { name: 'Work 助手' }, '删除 Work 助手？'],
    ['共 {count} 个', { count: 3 }, '共 3 个'],
    ['请填写 {field}：', { field: 'App ID' }, '请填写 App ID：'],
    ['请填写 {field}：', { field: '企业 ID' }, '请填写企业 ID：'],
    ['“{a}” 和 “{b}”', { a: '甲', b: 'B' }, '“甲” 和 “B”'],
    ['Delete {name}?', { name: '工作助手' }, 'Delete 工作助手?'],
  ])('%s with %j reads %j', (text, params, expected) => {
    expect(fill(text, params)).toBe(expected);
  });

  it('writes every English number-dependent word in its singular form for one', () => {
    setLanguage('en');
    expect(t('knowledge.documentChunks', { chunks: 1 })).toBe('1 chunk');
    expect(t('knowledge.baseCounts', { documents: 1, chunks: 1 })).toBe('1 document · 1 chunk');
    expect(t('webImport.imported', { pages: 1, chunks: 3 })).toBe('Imported 1 page: 3 chunks');
    expect(t('knowledge.exportCounts', { bases: 1, documents: 2, chunks: 1, sources: 0 })).toBe('1 knowledge base · 2 documents · 1 chunk · 0 source files');
    expect(t('run.wordsKnowledge', { results: 1, bases: 1 })).toBe('Found 1 passage in 1 knowledge base');
    expect(t('run.wordsSources', { sources: 2, results: 1 })).toBe('Asked 2 outside sources, 1 result');
    expect(t('knowledge.sourceTestOk', { count: 1 })).toBe('Connected: 1 result came back.');
    expect(t('webImport.diagnostics', { count: 1 })).toBe('1 note');
    setLanguage('zh');
    expect(t('knowledge.documentChunks', { chunks: 1 })).not.toMatch(/plural/);
    setLanguage('en');
  });
});
