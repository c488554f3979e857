// Whether the session's agent has a model to answer with, checked before a
// message is sent so a user without a configured provider is told why and
// where to fix it, instead of getting a stored placeholder reply. The rule is
// the program's: the agent's own provider (by id, then by name) when it names
// one, else the active provider; a key and a model name must both be set.

import { invoke } from '../../bridge';
import { asRecords, text, type JsonRecord } from '../../lib/records';

export type Readiness = { ready: true } | { ready: false; reason: 'noProvider' | 'noKey' | 'noModel'; providerName: string };

function judge(settings: JsonRecord, providerName: string): Readiness {
  if (text(settings, 'apiKey') === '') return { ready: false, reason: 'noKey', providerName };
  if (text(settings, 'model') === '') return { ready: false, reason: 'noModel', providerName };
  return { ready: true };
}

/** The provider row an agent's model choice names, by id first, then by name (newest first in the list). */
export function agentProvider(agent: JsonRecord | null, providers: JsonRecord[]): JsonRecord | null {
  const selector = agent ? text(agent, 'defaultModel').trim() : '';
  if (selector === '') return null;
  return providers.find((p) => text(p, 'id') === selector) ?? providers.find((p) => text(p, 'name').trim() === selector) ?? null;
}

export function readinessFor(agent: JsonRecord | null, providers: JsonRecord[], active: JsonRecord | null): Readiness {
  const own = agentProvider(agent, providers);
  if (own) return judge(own, text(own, 'name'));
  const judged = judge(active ?? {}, active ? text(active, 'providerName') : '');
  // Without any provider row the legacy settings answer; say what is missing in the user's terms.
  if (!judged.ready && providers.length === 0 && (!active || text(active, 'providerId') === '')) return { ...judged, reason: 'noProvider' };
  return judged;
}

/**
 * Asks the program for what the rule needs. Resolves ready when any of the
 * reads fails: the program then answers the message itself, as it always can.
 */
export async function checkReadiness(agentId: string): Promise<Readiness> {
  try {
    const [agents, providers, active] = await Promise.all([
      invoke<unknown>('list_agents'),
      invoke<unknown>('list_model_providers'),
      invoke<unknown>('get_model_settings'),
    ]);
    const agent = asRecords(agents).find((record) => text(record, 'id') === agentId) ?? null;
    return readinessFor(agent, asRecords(providers), active && typeof active === 'object' ? (active as JsonRecord) : null);
  } catch {
    return { ready: true };
  }
}
