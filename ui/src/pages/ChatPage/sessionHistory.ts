// The open conversation as the chat view holds it: the newest messages from
// the initial payload, older pages prepended as the user scrolls up, and the
// session's context summary and gauge. Pure reading and merging; the hook in
// useSessionHistory.ts does the calls.

import { asRecords, bool, num, text, type JsonRecord } from '../../lib/records';
import type { TurnAnswer } from '../../lib/runs/runStore';

export interface ContextStatusView {
  percent: number;
  estimatedPromptChars: number;
  triggerChars: number;
  totalMessages: number;
  recentMessageCount: number;
  pendingCompressMessages: number;
  compressedMessages: number;
  summaryChars: number;
  willCompress: boolean;
  nearLimit: boolean;
  reason: string;
}

export interface ContextSummaryView {
  summary: string;
  sourceMessageCount: number;
  coveredUntilCreatedAt: number | null;
  updatedAt: number | null;
}

export interface HistoryView {
  messages: JsonRecord[];
  summary: ContextSummaryView | null;
  status: ContextStatusView | null;
  hasMore: boolean;
}

export interface HistoryPage {
  messages: JsonRecord[];
  hasMore: boolean;
}

function record(value: unknown): JsonRecord | null {
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as JsonRecord) : null;
}

function count(source: JsonRecord, key: string): number {
  return Math.max(0, num(source, key) ?? 0);
}

export function readStatus(value: unknown): ContextStatusView | null {
  const source = record(value);
  if (!source || num(source, 'percent') === null) return null;
  return {
    percent: Math.min(100, count(source, 'percent')),
    estimatedPromptChars: count(source, 'estimatedPromptChars'),
    triggerChars: count(source, 'triggerChars'),
    totalMessages: count(source, 'totalMessages'),
    recentMessageCount: count(source, 'recentMessageCount'),
    pendingCompressMessages: count(source, 'pendingCompressMessages'),
    compressedMessages: count(source, 'compressedMessages'),
    summaryChars: count(source, 'summaryChars'),
    willCompress: bool(source, 'willCompress') ?? false,
    nearLimit: bool(source, 'nearLimit') ?? false,
    reason: text(source, 'reason'),
  };
}

/** A stored summary; null for none or for one without text. */
export function readSummary(value: unknown): ContextSummaryView | null {
  const source = record(value);
  if (!source) return null;
  const summary = text(source, 'summary');
  if (!summary) return null;
  return {
    summary,
    sourceMessageCount: count(source, 'sourceMessageCount'),
    coveredUntilCreatedAt: num(source, 'coveredUntilCreatedAt'),
    updatedAt: num(source, 'updatedAt'),
  };
}

export function readInitialPayload(value: unknown): HistoryView {
  const source = record(value) ?? {};
  return {
    messages: asRecords(source.messages),
    summary: readSummary(source.summary),
    status: readStatus(source.status),
    hasMore: bool(source, 'hasMoreMessages') ?? false,
  };
}

export function readPage(value: unknown): HistoryPage {
  const source = record(value) ?? {};
  return { messages: asRecords(source.messages), hasMore: bool(source, 'hasMore') ?? false };
}

/** The creation time the next older page is asked for; null without messages. */
export function oldestCreatedAt(messages: JsonRecord[]): number | null {
  return messages.length > 0 ? num(messages[0], 'createdAt') : null;
}

/** An older page in front of what is shown; a message already shown is not shown twice. */
export function prependOlder(shown: JsonRecord[], older: JsonRecord[]): JsonRecord[] {
  const present = new Set(shown.map((message) => text(message, 'id')));
  return [...older.filter((message) => !present.has(text(message, 'id'))), ...shown];
}

export type GaugeLevel = 'ok' | 'due';

/**
 * The gauge's colour says what its sentence says: marked only when earlier
 * messages will be summarised. A full context that is not due (too few
 * messages yet, or nothing new to fold) is nothing to act on.
 */
export function gaugeLevel(status: ContextStatusView): GaugeLevel {
  return status.willCompress ? 'due' : 'ok';
}

/**
 * What the gauge has to tell the user: that earlier messages will be
 * summarised ("due"), or that the conversation is filling the space the
 * model is sent ("filling"); null for a conversation with room to spare,
 * which is most of them and needs no line above the composer.
 */
export function contextNote(status: ContextStatusView): 'due' | 'filling' | null {
  if (status.willCompress) return 'due';
  if (status.nearLimit) return 'filling';
  return null;
}

/** How near the top (in pixels) the user must scroll for the older page to load. */
export const LOAD_OLDER_MARGIN = 64;

export function shouldLoadOlder(scrollTop: number, hasMore: boolean, busy: boolean): boolean {
  return hasMore && !busy && scrollTop <= LOAD_OLDER_MARGIN;
}

/** How near the end (in pixels) the view counts as following new text. */
export const FOLLOW_END_MARGIN = 48;

export function isNearEnd(scrollTop: number, scrollHeight: number, clientHeight: number): boolean {
  return scrollHeight - scrollTop - clientHeight <= FOLLOW_END_MARGIN;
}

/** Whether two answers' copies of a message say the same (their nested parts compared as JSON). */
function sameMessage(a: JsonRecord, b: JsonRecord): boolean {
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  for (const key of keys) {
    const x = a[key];
    const y = b[key];
    if (x === y) continue;
    if (!x || !y || typeof x !== 'object' || typeof y !== 'object' || JSON.stringify(x) !== JSON.stringify(y)) return false;
  }
  return true;
}

/**
 * The history after a send or a regeneration answered with what its turn
 * changed: the reply it replaced goes, each message it stored takes the
 * place of the shown copy with its id (kept as that copy when unchanged, so
 * its rendering and measured height stay) or joins in time order. The rest
 * of the history is as shown, older pages still to load included.
 */
export function withTurn(view: HistoryView | undefined, turn: TurnAnswer): HistoryView {
  const messages = (view?.messages ?? []).filter((message) => turn.replacedId === null || text(message, 'id') !== turn.replacedId);
  for (const message of turn.messages) {
    const id = text(message, 'id');
    const at = id === '' ? -1 : messages.findIndex((shown) => text(shown, 'id') === id);
    if (at >= 0) {
      if (!sameMessage(messages[at], message)) messages[at] = message;
      continue;
    }
    const created = num(message, 'createdAt') ?? Number.MAX_SAFE_INTEGER;
    let place = messages.length;
    while (place > 0 && (num(messages[place - 1], 'createdAt') ?? 0) > created) place--;
    messages.splice(place, 0, message);
  }
  return { messages, summary: view?.summary ?? null, status: view?.status ?? null, hasMore: view?.hasMore ?? false };
}

/**
 * A first guess of a message's drawn height in pixels, before it is measured:
 * its lines at the bubble's width, the meta line and the gap. Close guesses
 * keep the scroll bar steady as a long history is drawn in.
 */
export function estimatedHeight(message: JsonRecord): number {
  const lines = wrappedLines(text(message, 'content'), ESTIMATED_LINES_LIMIT);
  return message.role === 'assistant' ? 76 + lines * 26 : 62 + lines * 25;
}

/** Lines past which a message is not counted further: a long one is folded, and counting 20 MB held the frame. */
const ESTIMATED_LINES_LIMIT = 400;

/** Lines of `content` at 72 characters a line, counted up to `limit` only. */
export function wrappedLines(content: string, limit: number): number {
  let lines = 0;
  for (let at = 0; lines < limit; ) {
    const end = content.indexOf('\n', at);
    lines += Math.max(1, Math.ceil(((end < 0 ? content.length : end) - at) / 72));
    if (end < 0) break;
    at = end + 1;
  }
  return Math.min(lines, limit);
}

/** The messages without the newest reply, when the newest message is one. */
export function withoutNewestReply(messages: JsonRecord[]): JsonRecord[] {
  return messages.at(-1)?.role === 'assistant' ? messages.slice(0, -1) : messages;
}

/** Where to scroll after a page was prepended, so the message the user was reading stays in place. */
export function scrollTopAfterPrepend(previousTop: number, previousHeight: number, newHeight: number): number {
  return Math.max(0, previousTop + (newHeight - previousHeight));
}

export type CompressionPhase = 'started' | 'completed' | 'failed';

export interface CompressionEvent {
  phase: CompressionPhase;
  summary: ContextSummaryView | null;
  /** The detail of "started" and "completed", or the error of "failed". */
  message: string;
}

/** A "context_compression" event of this session, or null. */
export function readCompressionEvent(payload: unknown, sessionId: string): CompressionEvent | null {
  const source = record(payload);
  if (!source || source.sessionId !== sessionId) return null;
  const phase = source.status;
  if (phase !== 'started' && phase !== 'completed' && phase !== 'failed') return null;
  return {
    phase,
    summary: readSummary(source.summary),
    message: phase === 'failed' ? text(source, 'error') : text(source, 'detail'),
  };
}

/** After a reply, memories are saved when the user's messages in the conversation come to a positive multiple of 3. */
export function isMemorySaveDue(userMessages: number): boolean {
  return userMessages > 0 && userMessages % 3 === 0;
}
