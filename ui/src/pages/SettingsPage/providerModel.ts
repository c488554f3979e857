// What the providers section works with: providers read from the program's
// answer, the editor's draft, the input the program takes, the settings a
// connection test sends, and a short summary of what a provider was found to
// accept. Stored keys arrive masked; sending the masked text back unchanged
// tells the program to keep the stored key.

import { asRecords, num, text, type JsonRecord } from '../../lib/records';

export type CapabilityValue = 'supported' | 'unsupported' | 'unknown';

export const FEATURE_KEYS = ['tools', 'vision', 'jsonMode', 'streaming', 'reasoning'] as const;
export type FeatureKey = (typeof FEATURE_KEYS)[number];

export interface ProviderCapabilities {
  contextWindow: number | null;
  features: Record<FeatureKey, CapabilityValue>;
  detected: boolean;
  checkedAt: number | null;
}

export interface ProviderView {
  id: string;
  name: string;
  baseUrl: string;
  /** The stored key as the program shows it: masked, or "" for none. */
  maskedKey: string;
  model: string;
  temperature: number;
  isDefault: boolean;
  capabilities: ProviderCapabilities;
  updatedAt: number;
}

export interface ProviderDraft {
  name: string;
  baseUrl: string;
  apiKey: string;
  model: string;
  /** Kept as typed; read as a number when sent. */
  temperature: string;
  isDefault: boolean;
}

export const DEFAULT_TEMPERATURE = 0.7;

/** The program's ModelProviderInput. */
export interface ProviderInput {
  name: string;
  baseUrl: string;
  apiKey: string;
  model: string;
  temperature: number;
  isDefault: boolean;
}

function capabilityValue(value: unknown): CapabilityValue {
  return value === 'supported' || value === 'unsupported' ? value : 'unknown';
}

function rawText(record: JsonRecord, key: string): string {
  const value = record[key];
  return typeof value === 'string' ? value : '';
}

export function readCapabilities(value: unknown): ProviderCapabilities {
  const record = value && typeof value === 'object' ? (value as JsonRecord) : {};
  const features = {} as Record<FeatureKey, CapabilityValue>;
  for (const key of FEATURE_KEYS) features[key] = capabilityValue(record[key]);
  return {
    contextWindow: num(record, 'contextWindow'),
    features,
    detected: record.source === 'detected',
    checkedAt: num(record, 'checkedAt'),
  };
}

export function readProviders(value: unknown): ProviderView[] {
  return asRecords(value)
    .filter((record) => text(record, 'id') !== '')
    .map((record) => ({
      id: text(record, 'id'),
      name: rawText(record, 'name'),
      baseUrl: rawText(record, 'baseUrl'),
      maskedKey: rawText(record, 'apiKey'),
      model: rawText(record, 'model'),
      temperature: num(record, 'temperature') ?? DEFAULT_TEMPERATURE,
      isDefault: record.isDefault === true,
      capabilities: readCapabilities(record.capabilities),
      updatedAt: num(record, 'updatedAt') ?? 0,
    }));
}

/** A new provider is the default when it is the first one. */
export function newDraft(existing: number): ProviderDraft {
  return { name: '', baseUrl: '', apiKey: '', model: '', temperature: String(DEFAULT_TEMPERATURE), isDefault: existing === 0 };
}

export function draftOf(provider: ProviderView): ProviderDraft {
  return {
    name: provider.name,
    baseUrl: provider.baseUrl,
    apiKey: provider.maskedKey,
    model: provider.model,
    temperature: String(provider.temperature),
    isDefault: provider.isDefault,
  };
}

/** The typed temperature, or null when it is not a number. */
export function parseTemperature(typed: string): number | null {
  const trimmed = typed.trim();
  if (trimmed === '') return null;
  const value = Number(trimmed);
  return Number.isFinite(value) ? value : null;
}

/** The input the program takes; null while the temperature is not a number. */
export function providerInput(draft: ProviderDraft): ProviderInput | null {
  const temperature = parseTemperature(draft.temperature);
  if (temperature === null) return null;
  return {
    name: draft.name,
    baseUrl: draft.baseUrl,
    apiKey: draft.apiKey,
    model: draft.model,
    temperature,
    isDefault: draft.isDefault,
  };
}

/** The input that makes a listed provider the default and changes nothing else. */
export function makeDefaultInput(provider: ProviderView): ProviderInput {
  return {
    name: provider.name,
    baseUrl: provider.baseUrl,
    apiKey: provider.maskedKey,
    model: provider.model,
    temperature: provider.temperature,
    isDefault: true,
  };
}

/** The program's ModelSettings for a connection test of the draft (or of a listed provider). */
export function testSettings(providerId: string | null, draft: ProviderDraft): Record<string, unknown> {
  return {
    providerId,
    providerName: draft.name,
    baseUrl: draft.baseUrl,
    apiKey: draft.apiKey,
    model: draft.model,
    temperature: parseTemperature(draft.temperature) ?? DEFAULT_TEMPERATURE,
  };
}

/** True while the key field still holds the stored key's masked form. */
export function keepsStoredKey(draft: ProviderDraft, provider: ProviderView | null): boolean {
  return provider !== null && provider.maskedKey !== '' && draft.apiKey === provider.maskedKey;
}

/** Features to show after a test: detected ones only, in a fixed order. */
export function capabilityBadges(capabilities: ProviderCapabilities): Array<{ key: FeatureKey; value: CapabilityValue }> {
  if (!capabilities.detected) return [];
  return FEATURE_KEYS.map((key) => ({ key, value: capabilities.features[key] }));
}

/** "128K" for 128000 tokens, "32K" for 32768, the number itself below 1000. */
export function formatContextWindow(tokens: number): string {
  if (tokens < 1000) return String(tokens);
  const thousands = tokens / 1000;
  const base2 = tokens / 1024;
  if (Number.isInteger(base2) && !Number.isInteger(thousands)) return `${base2}K`;
  return `${Math.round(thousands * 10) / 10}K`;
}
