// The saved secrets the program can no longer open (its key file was lost or
// replaced), read from the check line the program logs at every start, and
// the line that names each one for the notice.

import type { MessageKey } from '../i18n';

export type LostSecretKind = 'provider' | 'modelSettings' | 'channel' | 'mcpServer' | 'knowledgeSource';

export interface LostSecret {
  kind: LostSecretKind;
  id: string;
  name: string;
}

/** The words that begin the check line; the page asks the log for them. */
export const SECRET_CHECK_MARK = 'secret check: ';

/** The log query that finds the newest check line. */
export const secretCheckQuery = { level: null, area: 'boot', keyword: SECRET_CHECK_MARK, limit: 1 } as const;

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

function readList(list: unknown): LostSecret[] {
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

/**
 * What the newest check line of a `list_app_logs` answer says: the lost
 * secrets it names (none when every secret opens, or when there is no line),
 * or 'unnamed' when it warns of lost secrets whose list cannot be read.
 */
export function lostSecretsFromCheck(entries: unknown): LostSecret[] | 'unnamed' {
  if (!Array.isArray(entries) || entries.length === 0) return [];
  const { level, message } = (entries[0] ?? {}) as Record<string, unknown>;
  if (level !== 'WARN' || typeof message !== 'string' || !message.startsWith(SECRET_CHECK_MARK)) return [];
  const start = message.indexOf('[');
  if (start < 0) return [];
  try {
    const lost = readList(JSON.parse(message.slice(start)));
    return lost.length > 0 ? lost : 'unnamed';
  } catch {
    return 'unnamed';
  }
}

/** The message key and values that name one lost secret. */
export function lostSecretLabel(secret: LostSecret): { key: MessageKey; values: { name: string } } {
  return { key: kinds[secret.kind], values: { name: secret.name } };
}
