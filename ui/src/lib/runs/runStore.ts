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
//
// A page loaded while replies run (the window loads it again after its web
// process ended) asks the program for them first and takes each over whole,
// from its first piece: one the user asked for is the user's again, with its
// Stop and the one-reply rule, though no command of this page answers it.
// The program numbers every event of a reply ("seq"): what the page was
// given is not folded in twice. Such a run, like an outside one, ends when
// the program says it is over ("chat_run_ended"); the conversation's view
// then reads what was stored and shows it in the run's place, once.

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
  /** The text just sent; null for a regeneration, an outside run or one taken over. */
  userText: string | null;
  attachments: AttachmentChip[];
  /** Taken over from the program when the page loaded: no command of this page answers it. */
  adopted: boolean;
  /** Events numbered up to this are already folded in. */
  seenSeq: number;
}

/** What a send or a regeneration answers: the messages its turn stored, the reply it replaced, the user's count. */
export interface TurnAnswer {
  messages: JsonRecord[];
  replacedId: string | null;
  userMessages: number;
}

export type RunListener = () => void;
export type AnswerListener = (sessionId: string, turn: TurnAnswer) => void;
export type FinishListener = (run: ActiveRun) => void;
/**
 * Told of a run that ended with no command of this page to answer it; a view
 * that shows the run's conversation reads it again and resolves with its
 * messages, after which the run leaves. Null: nothing shows it.
 */
export type EndListener = (run: ActiveRun) => Promise<JsonRecord[] | null> | null;

/** How long an outside run stays after its final delta when no refresh takes it away. */
export const OUTSIDE_RUN_LINGER_MS = 30000;
/** How long events are held for the program's list of running replies before they are folded in without it. */
export const TAKE_OVER_WAIT_MS = 5000;
/** The event that says a reply is over and stored. */
export const RUN_ENDED_EVENT = 'chat_run_ended';
/** Longest wait before a changed run is shown, when the window paints no frame. */
const NOTIFY_FALLBACK_MS = 32;

const runs = new Map<string, ActiveRun>();
/** Page runs that are over: a late delta of theirs must not come back as an outside run. */
const finishedIds = new Set<string>();
const FINISHED_MEMORY = 200;
const listeners = new Set<RunListener>();
const answerListeners = new Set<AnswerListener>();
const finishListeners = new Set<FinishListener>();
const endListeners = new Set<EndListener>();
// Until the program has said which replies run, the events that come are
// held: folded in before that, they would start a reply in its middle.
let held: unknown[] | null = null;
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

/** Called when a run ends that no command of this page answers (see EndListener). */
export function onRunEnded(listener: EndListener): () => void {
  endListeners.add(listener);
  return () => endListeners.delete(listener);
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

function seqOf(payload: unknown): number {
  const seq = payload && typeof payload === 'object' ? (payload as Record<string, unknown>).seq : undefined;
  return typeof seq === 'number' ? seq : 0;
}

function onDelta(payload: unknown): void {
  if (held !== null) {
    held.push(payload);
    return;
  }
  const delta = readDelta(payload);
  if (!delta) return;
  messageStored(delta.requestId);
  let run = runs.get(delta.requestId);
  if (!run && finishedIds.has(delta.requestId)) return;
  if (run && seqOf(payload) !== 0 && seqOf(payload) <= run.seenSeq) return;
  if (!run) {
    // A reply the program writes on its own; a final delta alone starts nothing.
    if (delta.sessionId === '' || delta.done) return;
    run = { ...startRun(delta.requestId, delta.sessionId, now()), origin: 'outside', kind: 'outside', userText: null, attachments: [], adopted: false, seenSeq: 0 };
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

/** Whether the run has no command of this page to answer it. */
function unanswered(run: ActiveRun): boolean {
  return run.origin === 'outside' || run.adopted;
}

/** Takes away the finished runs no command of this page answers, once their session's history has been read again. */
export function settleOutsideRuns(sessionId: string): void {
  for (const run of [...runs.values()]) {
    if (unanswered(run) && run.sessionId === sessionId && (run.streamDone || run.outcome !== null)) forget(run.requestId);
  }
  notifyNow();
}

/** A run taken over from the program's list of running replies. */
function adopt(entry: JsonRecord): ActiveRun | null {
  const requestId = text(entry, 'requestId');
  const sessionId = text(entry, 'sessionId');
  if (requestId === '' || sessionId === '' || runs.has(requestId) || finishedIds.has(requestId)) return null;
  const kind = text(entry, 'kind');
  const deltas = Array.isArray(entry.deltas) ? (entry.deltas as unknown[]) : [];
  const firstAt = num(asRecords(deltas)[0] ?? {}, 'at') ?? now();
  let state: RunState = startRun(requestId, sessionId, firstAt);
  for (const payload of deltas) {
    const delta = readDelta(payload);
    if (delta) state = applyDelta(state, delta, num(payload as JsonRecord, 'at') ?? now());
  }
  const page = kind === 'send' || kind === 'regenerate';
  return {
    ...state,
    stopping: entry.stopping === true,
    origin: page ? 'page' : 'outside',
    kind: page ? kind : 'outside',
    userText: null,
    attachments: [],
    adopted: true,
    seenSeq: num(entry, 'seq') ?? 0,
  };
}

/** Takes over the replies the program says are running, then folds in the events held meanwhile. */
function takeOver(entries: unknown): void {
  if (held === null) return;
  let taken = 0;
  for (const entry of asRecords(entries)) {
    const run = adopt(entry);
    if (!run) continue;
    runs.set(run.requestId, run);
    taken++;
  }
  if (taken > 0) console.info(`replies running when the page loaded, taken over: ${taken}`);
  const waiting = held ?? [];
  held = null;
  for (const payload of waiting) onDelta(payload);
  notifyNow();
}

function onRunEnd(payload: unknown): void {
  const requestId = payload && typeof payload === 'object' ? (payload as Record<string, unknown>).requestId : undefined;
  if (typeof requestId !== 'string') return;
  const run = runs.get(requestId);
  // A command of this page answers its own runs, with what they stored.
  if (!run || !unanswered(run)) return;
  const ended: ActiveRun = { ...run, ...finishRun(run, now()), streamDone: true };
  runs.set(requestId, ended);
  notifyNow();
  if (ended.origin === 'page') for (const listener of [...finishListeners]) listener(ended);
  let reading: Promise<JsonRecord[] | null> | null = null;
  for (const listener of [...endListeners]) reading = listener(ended) ?? reading;
  if (reading === null) {
    forget(requestId);
    notifyNow();
    return;
  }
  void reading.then(
    (messages) => {
      if (messages && ended.outcome === 'cancelled') rememberStoppedReply(newestAssistantId(messages, ended.startedAt));
    },
    () => undefined,
  ).finally(() => {
    // The view that read it settles it; one that failed to read lets it go all the same.
    if (runs.get(requestId) === ended) {
      forget(requestId);
      notifyNow();
    }
  });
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
 * reply's state until the command answers. Resolves with what the turn
 * changed; rejects with the program's error text, or with a RunBusyError
 * when the session already has a page run (then nothing is sent).
 */
export async function startPageRun(options: StartOptions): Promise<TurnAnswer> {
  if (isSessionBusy(options.sessionId)) throw new RunBusyError(options.busyText);
  const requestId = newRequestId();
  const run: ActiveRun = {
    ...startRun(requestId, options.sessionId, now()),
    origin: 'page',
    kind: options.command === 'regenerate_message' ? 'regenerate' : 'send',
    userText: options.userText,
    attachments: options.attachments ?? [],
    adopted: false,
    seenSeq: 0,
  };
  put(run);
  if (run.kind === 'send') {
    let settle = () => {};
    const stored = new Promise<void>((resolve) => {
      settle = resolve;
    });
    unstored.set(requestId, { stored, settle });
  }
  let turn: TurnAnswer;
  try {
    turn = readTurnAnswer(await invoke<unknown>(options.command, { ...options.args, requestId }));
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
  if (finished.outcome === 'cancelled') rememberStoppedReply(newestAssistantId(turn.messages, finished.startedAt));
  for (const listener of [...answerListeners]) listener(options.sessionId, turn);
  forget(requestId);
  notifyNow();
  for (const listener of [...finishListeners]) listener(finished);
  return turn;
}

/** A send's or a regeneration's answer, read leniently. */
export function readTurnAnswer(value: unknown): TurnAnswer {
  const record = value && typeof value === 'object' && !Array.isArray(value) ? (value as JsonRecord) : {};
  const replaced = record.replacedId;
  return {
    messages: asRecords(record.messages),
    replacedId: typeof replaced === 'string' && replaced !== '' ? replaced : null,
    userMessages: num(record, 'userMessages') ?? 0,
  };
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

/**
 * Starts listening, and takes over the replies the program has running;
 * done when the module is first loaded, so no early delta is missed.
 */
export function installRunStore(): void {
  if (installed) return;
  installed = true;
  listen('chat_delta', onDelta);
  listen(RUN_ENDED_EVENT, onRunEnd);
  held = [];
  invoke<unknown>('list_live_replies').then(takeOver, () => takeOver([]));
  setTimeout(() => takeOver([]), TAKE_OVER_WAIT_MS);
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
  endListeners.clear();
  held = null;
  notifyPending = false;
  installed = false;
}
