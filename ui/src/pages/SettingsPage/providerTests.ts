// Connection tests the page remembers. A test in the provider form may run
// on values that are not saved yet, and saving a new address, key or model
// clears what the program had found out about the provider, so the row
// would say "not tested" right after a test that worked. The page keeps the
// last good test of what was then saved, tied to the row's change time: any
// later change of the provider makes it stale.

import { num, text, type JsonRecord } from '../../lib/records';
import type { ProviderDraft } from './providerModel';

const KEY = 'veltrin.providerTests';

interface KeptTest {
  /** When the test ran (ms). */
  at: number;
  /** The provider's change time just after the values that were tested were saved. */
  updatedAt: number;
}

function readAll(): Record<string, KeptTest> {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(KEY) ?? '{}');
    return parsed && typeof parsed === 'object' ? (parsed as Record<string, KeptTest>) : {};
  } catch {
    return {};
  }
}

function writeAll(all: Record<string, KeptTest>): void {
  try {
    localStorage.setItem(KEY, JSON.stringify(all));
  } catch {
    // Without storage the row says "not tested" again after a restart.
  }
}

/** The values a test depends on; a test of other values says nothing about these. */
export function testedValues(draft: Pick<ProviderDraft, 'baseUrl' | 'apiKey' | 'model'>): string {
  return JSON.stringify([draft.baseUrl.trim(), draft.apiKey.trim(), draft.model.trim()]);
}

/** Remembers that provider `id`, as it stood at `updatedAt`, passed a test at `at`. */
export function keepTest(id: string, updatedAt: number, at: number): void {
  const all = readAll();
  all[id] = { at, updatedAt };
  writeAll(all);
}

/**
 * After a save: remembers a good test of exactly the saved values for the
 * saved provider (`saved` is the program's answer). Any other save forgets
 * what was kept for that provider.
 */
export function keepTestAfterSave(saved: JsonRecord, savedValues: string, test: { values: string; at: number } | null): void {
  const id = text(saved, 'id');
  const updatedAt = num(saved, 'updatedAt');
  if (id === '') return;
  if (test !== null && test.values === savedValues && updatedAt !== null) {
    keepTest(id, updatedAt, test.at);
    return;
  }
  const all = readAll();
  delete all[id];
  writeAll(all);
}

/** When the provider's current values last passed a test, if the page knows; null otherwise. */
export function keptTestTime(providerId: string, updatedAt: number): number | null {
  const kept = readAll()[providerId];
  return kept && kept.updatedAt === updatedAt && typeof kept.at === 'number' ? kept.at : null;
}
