import { describe, expect, test } from 'vitest';
import {
  capabilityBadges,
  draftOf,
  formatContextWindow,
  keepsStoredKey,
  makeDefaultInput,
  newDraft,
  providerInput,
  readProviders,
  testSettings,
} from './providerModel';

const LISTED = {
  id: 'provider_1',
  name: 'Local',
  baseUrl: 'http://127.0.0.1:9/v1',
  apiKey: '••••••••cdef',
  model: 'qwen',
  temperature: 0.4,
  isDefault: false,
  capabilities: {
    contextWindow: 32768,
    tools: 'supported',
    vision: 'unsupported',
    audio: 'unknown',
    video: 'unknown',
    reasoning: 'maybe',
    jsonMode: 'supported',
    streaming: 'unknown',
    source: 'detected',
    checkedAt: 5,
  },
  createdAt: 1,
  updatedAt: 2,
};

describe('providers as listed', () => {
  test('are read defensively, keeping texts as the program sent them', () => {
    const [provider, bare] = readProviders([LISTED, { id: 'provider_2', name: 5 }, { name: 'no id' }, null]);
    expect(provider.maskedKey).toBe('••••••••cdef');
    expect(provider.temperature).toBe(0.4);
    expect(provider.capabilities.contextWindow).toBe(32768);
    expect(provider.capabilities.features.reasoning).toBe('unknown');
    expect(bare).toMatchObject({ name: '', maskedKey: '', temperature: 0.7, isDefault: false });
    expect(bare.capabilities.detected).toBe(false);
    expect(readProviders({ not: 'a list' })).toEqual([]);
  });

  test('show capabilities only once a test detected them', () => {
    const [provider] = readProviders([LISTED]);
    expect(capabilityBadges(provider.capabilities).map((b) => `${b.key}=${b.value}`)).toEqual([
      'tools=supported',
      'vision=unsupported',
      'jsonMode=supported',
      'streaming=unknown',
      'reasoning=unknown',
    ]);
    const [untested] = readProviders([{ ...LISTED, capabilities: { source: 'unknown' } }]);
    expect(capabilityBadges(untested.capabilities)).toEqual([]);
  });

  test.each([
    [512, '512'],
    [8000, '8K'],
    [32768, '32K'],
    [128000, '128K'],
    [131072, '128K'],
    [1500, '1.5K'],
  ])('a context window of %d tokens reads %s', (tokens, shown) => {
    expect(formatContextWindow(tokens)).toBe(shown);
  });
});

describe('the editor', () => {
  test('sends the masked key back unchanged so the program keeps the stored key', () => {
    const [provider] = readProviders([LISTED]);
    const draft = draftOf(provider);
    expect(keepsStoredKey(draft, provider)).toBe(true);
    expect(providerInput(draft)).toEqual({
      name: 'Local',
      baseUrl: 'http://127.0.0.1:9/v1',
      apiKey: '••••••••cdef',
      model: 'qwen',
      temperature: 0.4,
      isDefault: false,
    });
    expect(keepsStoredKey({ ...draft, apiKey: 'sk-new' }, provider)).toBe(false);
    expect(keepsStoredKey(newDraft(1), null)).toBe(false);
  });

  test.each([
    ['0.5', 0.5],
    [' 2 ', 2],
    ['3', 3],
    ['', null],
    ['warm', null],
  ])('temperature %j becomes %j', (typed, sent) => {
    const input = providerInput({ ...newDraft(0), temperature: typed });
    expect(input === null ? null : input.temperature).toBe(sent);
  });

  test('makes the first provider the default', () => {
    expect(newDraft(0).isDefault).toBe(true);
    expect(newDraft(2).isDefault).toBe(false);
  });

  test('tests what stands in the form, under the provider id when there is one', () => {
    const draft = { ...newDraft(1), baseUrl: 'http://x/v1', apiKey: 'k', model: 'm', temperature: 'x' };
    expect(testSettings(null, draft)).toEqual({
      providerId: null,
      providerName: '',
      baseUrl: 'http://x/v1',
      apiKey: 'k',
      model: 'm',
      temperature: 0.7,
    });
    expect(testSettings('provider_1', draft).providerId).toBe('provider_1');
  });

  test('making a provider active changes nothing else', () => {
    const [provider] = readProviders([LISTED]);
    expect(makeDefaultInput(provider)).toEqual({ ...providerInput(draftOf(provider)), isDefault: true });
  });
});
