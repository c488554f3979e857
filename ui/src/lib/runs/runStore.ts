// Every reply being written, whatever page is open. The store listens to
// "chat_delta" from the moment it is first loaded and owns the send,
// regenerate and stop calls, so leaving the chat page neither loses a
// half-written reply nor its Stop button, and coming back shows both.
//
// Runs the page started ("page" runs) are keyed by the request id the page
// chose; a session has at most one, and the store refuses to start a second.
// Replies the program writes on its own (a channel message, a scheduled task)
// show up as "outside" runs from their deltas and leave once their session is
// refreshed or a short while after their final delta.

import { errorText, invoke, listen } from '../../bridge';
import type { CommandName } from '../../commands';
import { asRecords, num, text, type JsonRecord } from '../records';
import { applyDelta, finishRun, readDelta, startRun, type RunState } from './runFold';
import { rememberStoppedReply } from './stoppedReplies';

export interface AttachmentChip {
  id: string;
  fileName: string;
  sizeBytes: number | null;
  status: string;
  error: string;
}

export interface ActiveRun extends RunState {
  origin: 'page' | 'outside';
  kind: 'send' | 'regenerate' | 'outside';
  /** The text just sent; null for a regeneration or an outside run. */
  userText: string | null;
  attachments: AttachmentChip[];
}

export type RunListener = () => void;
export type AnswerListener = (sessionId: string, messages: JsonRecord[]) => void;
export type FinishListener = (run: ActiveRun) => void;

/** How long an outside run stays after its final delta when no refresh takes it away. */
export const OUTSIDE_RUN_LINGER_MS = 30000;
/** Longest wait before a changed run is shown, when the window paints no frame. */
const NOTIFY_FALLBACK_MS = 32;

const runs = new Map<string, ActiveRun>();
/** Page runs that are over: a late delta of theirs must not come back as an outside run. */
const finishedIds = new Set<string>();
const FINISHED_MEMORY = 200;
const listeners = new Set<RunListener>();
const answerListeners = new Set<AnswerListener>();
const finishListeners = new Set<FinishListener>();
let notifyPending = false;
let version = 0;
// Page sends whose message the program may not have stored yet, by request
// id. It stores the message before anything of its reply, so the request's
// first delta (or the command's answer) says it has.
const unstored = new Map<string, { stored: Promise<void>; settle: () => void }>();

function messageStored(requestId: string): void {
  const waiting = unstored.get(requestId);
  if (!waiting) return;
  unstored.delete(requestId);
  waiting.settle();
}

/**
 * Resolves once the program has stored (or refused) every message the page
 * sent so far: an end of the program waits for it, so a message sent just
 * before is not lost on its way.
 */
export function sentMessagesStored(): Promise<void> {
  return Promise.all([...unstored.values()].map((waiting) => waiting.stored)).then(() => undefined);
}

function notifyNow(): void {
  notifyPending = false;
  version++;
  for (const listener of [...listeners]) listener();
}

/** Text pieces arrive faster than frames: show the newest state once per frame. */
function notifySoon(): void {
  if (notifyPending) return;
  notifyPending = true;
  let fired = false;
  const fire = () => {
    if (fired) return;
    fired = true;
    if (notifyPending) notifyNow();
  };
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(fire);
  setTimeout(fire, NOTIFY_FALLBACK_MS);
}

function now(): number {
  return Date.now();
}

/** A text saying a reply for this session is still being written; the page's own refusal. */
export class RunBusyError extends Error {}

export function subscribeRuns(listener: RunListener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Called with the session's messages whenever a page run's command answers. */
export function onRunAnswer(listener: AnswerListener): () => void {
  answerListeners.add(listener);
  return () => answerListeners.delete(listener);
}

/** Called once per page run when it is over, with its final state. */
export function onRunFinished(listener: FinishListener): () => void {
  finishListeners.add(listener);
  return () => finishListeners.delete(listener);
}

/** Changes whenever any run changes; for hooks that re-read the store. */
export function runsVersion(): number {
  return version;
}

export function allRuns(): ActiveRun[] {
  return [...runs.values()];
}

/** The session's run: the one the page started, else one the program writes on its own. */
export function runOfSession(sessionId: string): ActiveRun | null {
  let outside: ActiveRun | null = null;
  for (const run of runs.values()) {
    if (run.sessionId !== sessionId) continue;
    if (run.origin === 'page') return run;
    outside ??= run;
  }
  return outside;
}

/** True while the page's own reply for the session is being written. */
export function isSessionBusy(sessionId: string): boolean {
  const run = runOfSession(sessionId);
  return run !== null && run.origin === 'page';
}

function put(run: ActiveRun, soon = false): void {
  runs.set(run.requestId, run);
  if (soon) notifySoon();
  else notifyNow();
}

function forget(requestId: string): void {
  runs.delete(requestId);
  finishedIds.add(requestId);
  if (finishedIds.size > FINISHED_MEMORY) finishedIds.delete(finishedIds.values().next().value as string);
}

function drop(requestId: string): void {
  if (runs.delete(requestId)) notifyNow();
}

function onDelta(payload: unknown): void {
  const delta = readDelta(payload);
  if (!delta) return;
  messageStored(delta.requestId);
  let run = runs.get(delta.requestId);
  if (!run && finishedIds.has(delta.requestId)) return;
  if (!run) {
    // A reply the program writes on its own; a final delta alone starts nothing.
    if (delta.sessionId === '' || delta.done) return;
    run = { ...startRun(delta.requestId, delta.sessionId, now()), origin: 'outside', kind: 'outside', userText: null, attachments: [] };
  }
  const next: ActiveRun = { ...run, ...applyDelta(run, delta, now()) };
  // Only text pieces wait for a frame: a failure or the end is shown at once,
  // since the command's answer can follow within the same frame and take the
  // run away before it was ever drawn.
  put(next, !delta.done && delta.error === null);
  if (next.origin === 'outside' && next.streamDone) {
    setTimeout(() => {
      if (runs.get(next.requestId)?.streamDone) drop(next.requestId);
    }, OUTSIDE_RUN_LINGER_MS);
  }
}

/** Takes away the finished outside runs of a session once its history has been read again. */
export function settleOutsideRuns(sessionId: string): void {
  for (const run of [...runs.values()]) {
    if (run.origin === 'outside' && run.sessionId === sessionId && run.streamDone) runs.delete(run.requestId);
  }
  notifyNow();
}

function newestAssistantId(messages: JsonRecord[], since: number): string {
  for (let i = messages.length - 1; i >= 0; i--) {
    const message = messages[i];
    if (message.role !== 'assistant') continue;
    const created = num(message, 'createdAt');
    return created === null || created >= since - 1000 ? text(message, 'id') : '';
  }
  return '';
}

export interface StartOptions {
  sessionId: string;
  command: Extract<CommandName, 'send_message' | 'send_message_with_attachments' | 'regenerate_message'>;
  args: Record<string, unknown>;
  userText: string | null;
  attachments?: AttachmentChip[];
  /** The busy refusal's text, in the interface language. */
  busyText: string;
}

/** A request id of the page's own, chosen before its deltas can arrive. */
export function newRequestId(random: () => string = () => crypto.randomUUID()): string {
  return `request_${random()}`;
}

/**
 * Starts a page run: sends the command with a new request id and keeps the
 * reply's state until the command answers. Resolves with the session's
 * messages; rejects with the program's error text, or with a RunBusyError
 * when the session already has a page run (then nothing is sent).
 */
export async function startPageRun(options: StartOptions): Promise<JsonRecord[]> {
  if (isSessionBusy(options.sessionId)) throw new RunBusyError(options.busyText);
  const requestId = newRequestId();
  const run: ActiveRun = {
    ...startRun(requestId, options.sessionId, now()),
    origin: 'page',
    kind: options.command === 'regenerate_message' ? 'regenerate' : 'send',
    userText: options.userText,
    attachments: options.attachments ?? [],
  };
  put(run);
  if (run.kind === 'send') {
    let settle = () => {};
    const stored = new Promise<void>((resolve) => {
      settle = resolve;
    });
    unstored.set(requestId, { stored, settle });
  }
  let messages: JsonRecord[];
  try {
    messages = asRecords(await invoke<unknown>(options.command, { ...options.args, requestId }));
    messageStored(requestId);
  } catch (reason) {
    messageStored(requestId);
    const failed = { ...(runs.get(requestId) ?? run) };
    forget(requestId);
    notifyNow();
    const text = errorText(reason);
    for (const listener of [...finishListeners]) listener({ ...failed, ...finishRun(failed, now(), text) });
    throw text;
  }
  const last = runs.get(requestId) ?? run;
  const finished: ActiveRun = { ...last, ...finishRun(last, now()) };
  if (finished.outcome === 'cancelled') rememberStoppedReply(newestAssistantId(messages, finished.startedAt));
  for (const listener of [...answerListeners]) listener(options.sessionId, messages);
  forget(requestId);
  notifyNow();
  for (const listener of [...finishListeners]) listener(finished);
  return messages;
}

/** Asks the program to stop the session's page run; the run ends when its command answers. */
export function stopRun(sessionId: string): void {
  const run = runOfSession(sessionId);
  if (!run || run.origin !== 'page' || run.stopping) return;
  put({ ...run, stopping: true });
  // The run ends by itself and stores what it had; a failed cancel changes nothing.
  invoke('cancel_generation', { requestId: run.requestId }).catch(() => undefined);
}

let installed = false;

/** Starts listening; done when the module is first loaded, so no early delta is missed. */
export function installRunStore(): void {
  if (installed) return;
  installed = true;
  listen('chat_delta', onDelta);
}

installRunStore();

/** Empties the store; for tests only. */
export function resetRunsForTesting(): void {
  for (const waiting of unstored.values()) waiting.settle();
  unstored.clear();
  runs.clear();
  finishedIds.clear();
  listeners.clear();
  answerListeners.clear();
  finishListeners.clear();
  notifyPending = false;
  installed = false;
}
