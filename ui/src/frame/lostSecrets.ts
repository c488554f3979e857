// The saved secrets the program can no longer open (its key file was lost or
// replaced), read from the app_status answer, and the line that names each
// one for the notice.

import type { MessageKey } from '../i18n';

export type LostSecretKind = 'provider' | 'modelSettings' | 'channel' | 'mcpServer' | 'knowledgeSource';

export interface LostSecret {
  kind: LostSecretKind;
  id: string;
  name: string;
}

const kinds: Record<LostSecretKind, MessageKey> = {
  provider: 'secrets.kind.provider',
  modelSettings: 'secrets.kind.modelSettings',
  channel: 'secrets.kind.channel',
  mcpServer: 'secrets.kind.mcpServer',
  knowledgeSource: 'secrets.kind.knowledgeSource',
};

function isKind(value: unknown): value is LostSecretKind {
  return typeof value === 'string' && Object.prototype.hasOwnProperty.call(kinds, value);
}

/** The lost secrets of an app_status answer; entries of unknown shape are left out. */
export function lostSecretsFrom(status: unknown): LostSecret[] {
  if (!status || typeof status !== 'object') return [];
  const list = (status as Record<string, unknown>).lostSecrets;
  if (!Array.isArray(list)) return [];
  const found: LostSecret[] = [];
  for (const entry of list) {
    if (!entry || typeof entry !== 'object') continue;
    const { kind, id, name } = entry as Record<string, unknown>;
    if (!isKind(kind) || typeof name !== 'string') continue;
    found.push({ kind, id: typeof id === 'string' ? id : '', name });
  }
  return found;
}

/** The message key and values that name one lost secret. */
export function lostSecretLabel(secret: LostSecret): { key: MessageKey; values: { name: string } } {
  return { key: kinds[secret.kind], values: { name: secret.name } };
}
