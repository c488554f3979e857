import { describe, expect, test } from 'vitest';
import {
  draftOfSource,
  newSourceDraft,
  parseHeaders,
  readSources,
  readTestResult,
  sourceInput,
  toggleInput,
  type SourceDraft,
  type SourceView,
} from './sourceModel';

const STORED: SourceView = {
  id: 'knowledge_source_1',
  name: 'Docs',
  description: 'Team docs',
  sourceType: 'http',
  enabled: true,
  retrievalMode: 'auto',
  configJson: '{"adapter":"dify","extra":{"keep":true},"filters":{"tag":"a"},"headers":{"X-Team":"docs","X-Num":5},"url":" http://127.0.0.1:9/search "}',
  timeoutMs: 8000,
  topK: 4,
};

function configOf(draft: SourceDraft): Record<string, unknown> {
  const built = sourceInput(draft);
  if (!('input' in built)) throw new Error(`unexpected problem ${built.problem}`);
  return JSON.parse(built.input.configJson) as Record<string, unknown>;
}

describe('a source edited and saved again', () => {
  test('keeps what the form does not show and sends no key unless one is typed', () => {
    const draft = draftOfSource(STORED);
    expect(draft).toMatchObject({ url: 'http://127.0.0.1:9/search', adapter: 'dify', headers: 'X-Team: docs', apiKey: '' });
    expect(configOf(draft)).toEqual({
      adapter: 'dify',
      extra: { keep: true },
      filters: { tag: 'a' },
      // A header that is no text is never sent, so it is not kept either.
      headers: { 'X-Team': 'docs' },
      url: 'http://127.0.0.1:9/search',
    });
    expect(configOf({ ...draft, apiKey: '  sk-new  ' }).apiKey).toBe('sk-new');
  });

  test('writes the address back where an older source keeps it', () => {
    const draft = draftOfSource({ ...STORED, configJson: '{"endpoint":"https://kb.example/q"}' });
    expect(draft.url).toBe('https://kb.example/q');
    expect(configOf({ ...draft, url: 'https://kb.example/v2' })).toEqual({ adapter: 'standard', endpoint: 'https://kb.example/v2' });
  });

  test('an address under "url" wins over "endpoint", which stays as it was', () => {
    const draft = draftOfSource({ ...STORED, configJson: '{"endpoint":"https://old/","url":"https://new/"}' });
    expect(configOf(draft)).toEqual({ adapter: 'standard', endpoint: 'https://old/', url: 'https://new/' });
  });

  test('turned into an MCP source names only its tool', () => {
    const draft = { ...draftOfSource(STORED), sourceType: 'mcp' as const, skillId: ' skill_mcp_search ' };
    expect(configOf(draft)).toEqual({ extra: { keep: true }, skillId: 'skill_mcp_search' });
  });

  test('a configuration that is not an object starts from nothing', () => {
    const draft = draftOfSource({ ...STORED, configJson: '[1,2]' });
    expect(draft).toMatchObject({ url: '', adapter: 'standard', headers: '', filters: '', rest: {} });
  });
});

describe('the form refuses what cannot work', () => {
  const good: SourceDraft = { ...newSourceDraft(), name: 'Docs', url: 'http://127.0.0.1:9/search' };
  test.each<[string, Partial<SourceDraft>, string]>([
    ['a blank name', { name: '   ' }, 'name'],
    ['no address', { url: ' ' }, 'url'],
    ['an address that is not http', { url: 'ftp://host/x' }, 'urlScheme'],
    ['a header line without a colon', { headers: 'X-Team docs' }, 'headers'],
    ['a header name with a space', { headers: 'X Team: docs' }, 'headers'],
    ['filters that are not JSON', { filters: '{tag:' }, 'filters'],
    ['an MCP source without its tool', { sourceType: 'mcp', skillId: ' ' }, 'tool'],
    ['a time-out below the range', { timeoutMs: '999' }, 'timeout'],
    ['a time-out above the range', { timeoutMs: '30001' }, 'timeout'],
    ['a time-out with a fraction', { timeoutMs: '1500.5' }, 'timeout'],
    ['no results at all', { topK: '0' }, 'topK'],
    ['more results than allowed', { topK: '13' }, 'topK'],
  ])('%s', (_name, change, problem) => {
    expect(sourceInput({ ...good, ...change })).toEqual({ problem });
  });

  test('and sends the numbers as numbers when they fit', () => {
    const built = sourceInput({ ...good, timeoutMs: ' 30000 ', topK: '12', headers: 'Authorization-Extra: a:b\n\n' });
    expect(built).toMatchObject({ input: { timeoutMs: 30000, topK: 12, sourceType: 'http', retrievalMode: 'auto' } });
    expect(configOf({ ...good, headers: 'X-A: a:b' }).headers).toEqual({ 'X-A': 'a:b' });
  });
});

test('header lines: blank lines are skipped, values keep their colons', () => {
  expect(parseHeaders('X-A: 1\n\n  X-B :two: parts  \n')).toEqual({ 'X-A': '1', 'X-B': 'two: parts' });
  expect(parseHeaders(': no name')).toBeNull();
});

test('switching a source sends its stored settings back unchanged, so its key stays', () => {
  const [source] = readSources([{ ...STORED, enabled: true, createdAt: 1, updatedAt: 2 }]);
  expect(toggleInput(source!, false)).toEqual({
    name: 'Docs',
    description: 'Team docs',
    sourceType: 'http',
    enabled: false,
    retrievalMode: 'auto',
    configJson: STORED.configJson,
    timeoutMs: 8000,
    topK: 4,
  });
});

test('a test answer is read with its samples; a junk answer reads as a failure', () => {
  const answer = readTestResult({
    ok: true,
    message: 'Connected. 5 result(s) returned.',
    resultCount: 5,
    samples: [{ id: 's:0', title: 'Hit', content: 'Text', source: 'Docs', provider: 'standard:Docs', score: 0.5, sourceUrl: null, metadataJson: null, createdAt: 1, updatedAt: 1 }],
  });
  expect(answer).toMatchObject({ ok: true, resultCount: 5 });
  expect(answer.samples.map((item) => [item.title, item.score, item.provider])).toEqual([['Hit', 0.5, 'standard:Docs']]);
  expect(readTestResult('nonsense')).toEqual({ ok: false, message: '', resultCount: 0, samples: [] });
});
