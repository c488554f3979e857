import { describe, expect, it } from 'vitest';
import { lostSecretLabel, lostSecretsFrom } from './lostSecrets';

describe('lost secrets', () => {
  it('reads the entries of the status answer and names each by its kind', () => {
    const status = {
      name: 'Veltrin',
      lostSecrets: [
        { kind: 'provider', id: 'provider_1', name: 'Gateway' },
        { kind: 'modelSettings', id: '', name: 'Model settings' },
        { kind: 'somethingNew', id: 'x', name: 'Unknown' },
        { kind: 'channel', name: 42 },
        null,
        { kind: 'knowledgeSource', id: 'ks_1', name: 'Wiki' },
      ],
    };
    const lost = lostSecretsFrom(status);
    expect(lost).toEqual([
      { kind: 'provider', id: 'provider_1', name: 'Gateway' },
      { kind: 'modelSettings', id: '', name: 'Model settings' },
      { kind: 'knowledgeSource', id: 'ks_1', name: 'Wiki' },
    ]);
    expect(lostSecretLabel(lost[2])).toEqual({ key: 'secrets.kind.knowledgeSource', values: { name: 'Wiki' } });
  });

  it.each([[null], [{}], [{ lostSecrets: 'none' }], [{ lostSecrets: [] }]])('finds nothing in %j', (status) => {
    expect(lostSecretsFrom(status)).toEqual([]);
  });
});
