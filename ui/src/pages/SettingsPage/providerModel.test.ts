import { describe, expect, it, test } from 'vitest';
import {
  capabilityBadges,
  connectionProblem,
  firstProblemField,
  providerProblems,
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

describe('form checks before anything is sent', () => {
  const draft = { name: 'Local', baseUrl: 'http://127.0.0.1:8080/v1', apiKey: 'sk-1', model: 'm', temperature: '0.7', isDefault: false };

  it.each([
    [{}, 'save', {}],
    [{}, 'test', {}],
    [{ name: ' ' }, 'save', { name: 'settings.problemRequired' }],
    [{ name: ' ' }, 'test', {}],
    [{ baseUrl: '' }, 'save', { baseUrl: 'settings.problemRequired' }],
    [{ baseUrl: 'api.example.com/v1' }, 'save', { baseUrl: 'settings.problemUrl' }],
    [{ baseUrl: 'ftp://files.example/v1' }, 'test', { baseUrl: 'settings.problemUrl' }],
    [{ apiKey: '', model: ' ' }, 'save', {}],
    [{ apiKey: '', model: ' ' }, 'test', { apiKey: 'settings.problemRequired', model: 'settings.problemRequired' }],
    [{ temperature: 'warm' }, 'save', { temperature: 'settings.problemTemperature' }],
    [{ temperature: '2.5' }, 'save', { temperature: 'settings.problemTemperature' }],
    [{ temperature: '-0.1' }, 'test', { temperature: 'settings.problemTemperature' }],
    [{ temperature: '2' }, 'save', {}],
  ] as const)('%j for %s: %j', (change, purpose, problems) => {
    expect(providerProblems({ ...draft, ...change }, purpose)).toEqual(problems);
  });

  it('points at the first field at fault in form order', () => {
    expect(firstProblemField({ temperature: 'settings.problemTemperature', baseUrl: 'settings.problemUrl' })).toBe('baseUrl');
    expect(firstProblemField({})).toBeNull();
  });
});

describe('connection failures in words', () => {
  it.each([
    ['HTTP 401 Unauthorized: {"error":{"message":"invalid key"}}', { key: 'settings.connection.auth', status: 401 }],
    ['HTTP 403 Forbidden: nope', { key: 'settings.connection.auth', status: 403 }],
    ['HTTP 404 Not Found: ', { key: 'settings.connection.notFound', status: 404 }],
    ['HTTP 429 Too Many Requests: slow down', { key: 'settings.connection.rateLimited', status: 429 }],
    ['HTTP 502 Bad Gateway: <html>', { key: 'settings.connection.server', status: 502 }],
    ['HTTP 400 Bad Request: model unknown', { key: 'settings.connection.http', status: 400 }],
    ['error sending request to http://nowhere.invalid/v1/chat/completions: Could not resolve host: nowhere.invalid', { key: 'settings.connection.host' }],
    ['error sending request to http://127.0.0.1:9/v1/chat/completions: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn\'t connect to server', { key: 'settings.connection.refused' }],
    ['error sending request to https://x/v1/chat/completions: Operation timed out after 30001 milliseconds with 0 bytes received', { key: 'settings.connection.timeout' }],
    ['error sending request to https://x/v1/chat/completions: SSL certificate problem: self-signed certificate', { key: 'settings.connection.tls' }],
    [
      'error sending request to https://x/v1/chat/completions: SSL certificate problem: unable to get local issuer certificate (the certificate\'s issuer is not trusted here; to trust a certificate authority of your own (a company proxy\'s, say), name its PEM file in SSL_CERT_FILE or a folder of them in SSL_CERT_DIR and start the program again)',
      { key: 'settings.connection.untrustedIssuer' },
    ],
    ['API Key is required.', null],
    ['Base URL 不能为空', null],
  ])('%s', (text, problem) => {
    expect(connectionProblem(text)).toEqual(problem);
  });
});
