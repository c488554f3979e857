import { describe, expect, it } from 'vitest';
import { en } from './en';
import { zh } from './zh';
import { languageTag, readStoredChoice, resolveLanguage } from './language';
import { fill } from './index';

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
  const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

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
  });
});
