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

export type ProviderField = 'name' | 'baseUrl' | 'apiKey' | 'model' | 'temperature';

export type FieldProblem =
  | 'settings.problemRequired'
  | 'settings.problemUrl'
  | 'settings.problemTemperature';

/** The fields in form order, so the first one at fault can take the focus. */
export const PROVIDER_FIELDS: readonly ProviderField[] = ['name', 'baseUrl', 'apiKey', 'model', 'temperature'];

/** True for an absolute http(s) address with a host. */
export function isHttpUrl(value: string): boolean {
  try {
    const url = new URL(value.trim());
    return (url.protocol === 'http:' || url.protocol === 'https:') && url.hostname !== '';
  } catch {
    return false;
  }
}

/**
 * What is wrong with the form before anything is sent. Saving needs a name
 * and a usable address; a connection test sends a request, so it needs the
 * key and the model as well (the name is not used). The temperature must be
 * a number from 0 to 2 either way.
 */
export function providerProblems(draft: ProviderDraft, purpose: 'save' | 'test'): Partial<Record<ProviderField, FieldProblem>> {
  const problems: Partial<Record<ProviderField, FieldProblem>> = {};
  if (purpose === 'save' && draft.name.trim() === '') problems.name = 'settings.problemRequired';
  if (draft.baseUrl.trim() === '') problems.baseUrl = 'settings.problemRequired';
  else if (!isHttpUrl(draft.baseUrl)) problems.baseUrl = 'settings.problemUrl';
  if (purpose === 'test' && draft.apiKey.trim() === '') problems.apiKey = 'settings.problemRequired';
  if (purpose === 'test' && draft.model.trim() === '') problems.model = 'settings.problemRequired';
  const temperature = parseTemperature(draft.temperature);
  if (temperature === null || temperature < 0 || temperature > 2) problems.temperature = 'settings.problemTemperature';
  return problems;
}

export function firstProblemField(problems: Partial<Record<ProviderField, FieldProblem>>): ProviderField | null {
  return PROVIDER_FIELDS.find((field) => problems[field] !== undefined) ?? null;
}

export type ConnectionProblem =
  | { key: 'settings.connection.auth'; status: number }
  | { key: 'settings.connection.notFound'; status: number }
  | { key: 'settings.connection.rateLimited'; status: number }
  | { key: 'settings.connection.server'; status: number }
  | { key: 'settings.connection.http'; status: number }
  | { key: 'settings.connection.host' }
  | { key: 'settings.connection.refused' }
  | { key: 'settings.connection.timeout' }
  | { key: 'settings.connection.tls' }
  | { key: 'settings.connection.untrustedIssuer' }
  | { key: 'settings.connection.address' };

/**
 * The kind of a failed connection, read from the program's error text ("HTTP
 * 401 Unauthorized: …", or the HTTP client's "error sending request to …:
 * <reason>"); null for a text that is already a plain sentence (a missing
 * field, say), which is shown as it is.
 */
export function connectionProblem(text: string): ConnectionProblem | null {
  const http = /^HTTP (\d{3})\b/.exec(text.trim());
  if (http) {
    const status = Number(http[1]);
    if (status === 401 || status === 403) return { key: 'settings.connection.auth', status };
    if (status === 404 || status === 405) return { key: 'settings.connection.notFound', status };
    if (status === 429) return { key: 'settings.connection.rateLimited', status };
    if (status >= 500) return { key: 'settings.connection.server', status };
    return { key: 'settings.connection.http', status };
  }
  if (!/^error sending request\b/i.test(text.trim())) return null;
  if (/resolve host|resolve proxy|name or service not known/i.test(text)) return { key: 'settings.connection.host' };
  if (/failed to connect|couldn't connect|connection refused|could not connect/i.test(text)) return { key: 'settings.connection.refused' };
  if (/timed out|no data received|timeout/i.test(text)) return { key: 'settings.connection.timeout' };
  // The client names the variables only for a certificate whose issuer is trusted by nobody here.
  if (/SSL_CERT_FILE/.test(text)) return { key: 'settings.connection.untrustedIssuer' };
  if (/ssl|tls|certificate/i.test(text)) return { key: 'settings.connection.tls' };
  if (/malformed|unsupported protocol|bad url|url using bad/i.test(text)) return { key: 'settings.connection.address' };
  return null;
}
