import { describe, expect, it } from 'vitest';
import { readinessFor } from './modelReadiness';

const active = { providerId: 'p1', providerName: 'Main', apiKey: '••••abcd', model: 'gpt-x' };
const providers = [
  { id: 'p1', name: 'Main', apiKey: '••••abcd', model: 'gpt-x' },
  { id: 'p2', name: 'Local', apiKey: '', model: 'llama' },
  { id: 'p3', name: 'Spare', apiKey: '••••', model: '' },
];

describe('is a model ready to answer', () => {
  it.each([
    ['the active provider, for an agent without its own', { defaultModel: '' }, active, { ready: true }],
    ['an active provider without a key', null, { ...active, apiKey: '  ' }, { ready: false, reason: 'noKey', providerName: 'Main' }],
    ['an active provider without a model', null, { ...active, model: '' }, { ready: false, reason: 'noModel', providerName: 'Main' }],
    ['the agent\'s own provider by id', { defaultModel: 'p2' }, active, { ready: false, reason: 'noKey', providerName: 'Local' }],
    ['the agent\'s own provider by name', { defaultModel: ' Spare ' }, active, { ready: false, reason: 'noModel', providerName: 'Spare' }],
    ['an agent naming no stored provider', { defaultModel: 'openai-compatible' }, active, { ready: true }],
  ])('%s', (_what, agent, settings, expected) => {
    expect(readinessFor(agent, providers, settings)).toEqual(expected);
  });

  it('says no provider is set up when there is none at all', () => {
    const legacy = { providerId: null, providerName: null, apiKey: '', model: '' };
    expect(readinessFor(null, [], legacy)).toEqual({ ready: false, reason: 'noProvider', providerName: '' });
    expect(readinessFor(null, [], { ...legacy, apiKey: 'sk-legacy', model: 'm' })).toEqual({ ready: true });
  });
});
