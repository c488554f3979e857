import { describe, expect, it } from 'vitest';
import { lostSecretLabel, lostSecretsFromCheck } from './lostSecrets';

const warn = (message: string) => [{ id: 'log_1', level: 'WARN', area: 'boot', message }];

describe('lost secrets', () => {
  it('reads the list of the check line, escapes included, and names each entry by its kind', () => {
    const line =
      'secret check: saved secrets that cannot be opened and must be entered again: [' +
      '{"kind":"provider","id":"provider_1","name":"Gateway\\u0020token\\u003a\\u0020a\\u003d1"},' +
      '{"kind":"modelSettings","id":"","name":"Model\\u0020settings"},' +
      '{"kind":"somethingNew","id":"x","name":"Unknown"},{"kind":"channel","name":42},null,' +
      '{"kind":"knowledgeSource","id":"ks_1","name":"Wiki"}]';
    const lost = lostSecretsFromCheck(warn(line));
    expect(lost).toEqual([
      { kind: 'provider', id: 'provider_1', name: 'Gateway token: a=1' },
      { kind: 'modelSettings', id: '', name: 'Model settings' },
      { kind: 'knowledgeSource', id: 'ks_1', name: 'Wiki' },
    ]);
    expect(lostSecretLabel((lost as never[])[2])).toEqual({ key: 'secrets.kind.knowledgeSource', values: { name: 'Wiki' } });
  });

  it('still warns when the list of a warning cannot be read', () => {
    expect(lostSecretsFromCheck(warn('secret check: saved secrets that cannot be opened: [{"kind":'))).toBe('unnamed');
  });

  it.each([
    [null],
    [[]],
    [[{ level: 'INFO', message: 'secret check: every saved secret opens' }]],
    [warn('secret check: failed: disk I/O error')],
    [warn('something else: [{"kind":"provider","id":"p","name":"n"}]')],
  ])('finds nothing in %j', (entries) => {
    expect(lostSecretsFromCheck(entries)).toEqual([]);
  });
});
