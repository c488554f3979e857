// A failed reply in words. The program keeps a provider's refusal as
// "HTTP <status>: <body>", the body often a JSON error object; the chat says
// once, in a sentence, what went wrong and what usually helps, and keeps the
// provider's own text for the details.

import { t } from '../../i18n';
import { shortened } from '../../lib/characters';

export interface ReadableFailure {
  /** One sentence for the reply's place in the conversation. */
  summary: string;
  /** What usually helps, or "". */
  hint: string;
  /** The error as the program wrote it, for the details; "" when the summary says it all. */
  raw: string;
}

/** Longest provider message quoted in the summary. */
export const QUOTED_MESSAGE_LIMIT = 300;

const HTTP_ERROR = /^HTTP (\d{3})(?: ([^:\n]*))?:\s?([\s\S]*)$/;

type Json = Record<string, unknown>;

function asObject(value: unknown): Json | null {
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as Json) : null;
}

function firstText(...values: unknown[]): string {
  for (const value of values) if (typeof value === 'string' && value.trim() !== '') return value.trim();
  return '';
}

/** The human part of a provider's error body: its message, whatever the shape; "" when there is none. */
export function providerMessage(body: string): string {
  const trimmed = body.trim();
  if (trimmed === '') return '';
  let parsed: unknown;
  try {
    parsed = JSON.parse(trimmed);
  } catch {
    // A page of HTML (a proxy's error page) says nothing worth quoting; plain text does.
    return /^</.test(trimmed) ? '' : trimmed;
  }
  const root = asObject(Array.isArray(parsed) ? parsed[0] : parsed);
  if (!root) return '';
  const error = asObject(root.error);
  return firstText(error?.message, root.error, root.message, root.detail, asObject(root.detail)?.message, error?.code);
}

function quoted(message: string): string {
  const single = message.replace(/\s+/g, ' ').trim();
  return shortened(single, QUOTED_MESSAGE_LIMIT);
}

function statusHint(status: number): string {
  if (status === 401 || status === 403) return t('chat.failureHintKey');
  if (status === 404) return t('chat.failureHintNotFound');
  if (status === 429) return t('chat.failureHintRate');
  if (status >= 500) return t('chat.failureHintServer');
  return '';
}

/** The failure of a reply as the chat shows it. */
export function readableFailure(error: string): ReadableFailure {
  const text = error.trim();
  const match = HTTP_ERROR.exec(text);
  if (!match) return { summary: text, hint: '', raw: '' };
  const code = Number(match[1]);
  const status = match[2] ? `HTTP ${code} ${match[2].trim()}` : `HTTP ${code}`;
  const message = quoted(providerMessage(match[3] ?? ''));
  const summary = message ? t('chat.failureStatusMessage', { status, message }) : t('chat.failureStatus', { status });
  return { summary, hint: statusHint(code), raw: text };
}
