// Every reply being written, whatever page is open. The store listens to
// "chat_delta" from the moment it is first loaded and owns the send,
// regenerate and stop calls, so leaving the chat page neither loses a
// half-written reply nor its Stop button, and coming back shows both.
//
// Runs the page started ("page" runs) are keyed by the request id the page
// chose; a session has at most one, and the store refuses to start a second.
// Replies the program writes on its own (a channel message, a scheduled task)
// show up as "outside" runs from their deltas, and leave once a read of their
// session that began after the program said they were over has landed.
//
// A page loaded while replies run (the window loads it again after its web
// process ended) takes each over whole, from its first piece: one the user
// asked for is the user's again, with its Stop and the one-reply rule,
// though no command of this page answers it. The program numbers every event
// of a reply ("seq") and says whose reply it is ("kind"), so an event first
// seen past number 1 tells the page at once that it missed the beginning and
// whether the reply is the user's; the list of running replies tells it of
// those that sent nothing since. Either way the run is drawn as whose it is
// at once, and its events so far are asked for on their own; what comes
// meanwhile waits for them, and what the page was given is not folded in
// twice. However late any of these answers, it is folded in. Such a run,
// like an outside one, ends when the program says it is over
// ("chat_run_ended"); the conversation's view then reads what was stored and
// shows it in the run's place, once.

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
  /** For whom the program writes an outside run, when it said so. */
  source: 'task' | 'channel' | null;
  /** The text just sent; null for a regeneration, an outside run or one taken over. */
  userText: string | null;
  attachments: AttachmentChip[];
  /** Taken over from the program when the page loaded: no command of this page answers it. */
  adopted: boolean;
  /** Events numbered up to this are already folded in. */
  seenSeq: number;
  /** Its events so far are being asked for: its text is not drawn until they are here. */
  catchingUp: boolean;
  /** When the program said it is over, in the order of such ends (0: not yet). */
  endedSerial: number;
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
// The events of runs whose earlier events are being asked for, by request
// id: folded in before those, they would start the reply in its middle.
const catching = new Map<string, unknown[]>();
// Counts the ends the program told of; a read of a session begun at count n
// holds every run that ended at or before n.
let endSerial = 0;
// Settles once the program's list of running replies has been taken in (or
// could not be had); until then a send waits for it, since a reply running
// since before this page loaded may be the session's.
let listed: Promise<void> | null = null;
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

/**
 * True while the page's own reply for the session is being written. One
 * taken over is over once the program says so, whether or not its stored
 * copy could be read yet.
 */
export function isSessionBusy(sessionId: string): boolean {
  return holdsComposer(runOfSession(sessionId));
}

/** Whether the run is the user's reply still being written: Stop is offered and no second question taken. */
export function holdsComposer(run: ActiveRun | null): run is ActiveRun {
  return run !== null && run.origin === 'page' && !(run.adopted && run.endedSerial > 0);
}

/** Where the count of ended runs stands; a read of a conversation begun now holds every run ended so far. */
export function endsSoFar(): number {
  return endSerial;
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

function kindOf(payload: unknown): string {
  const kind = payload && typeof payload === 'object' ? (payload as Record<string, unknown>).kind : undefined;
  return typeof kind === 'string' ? kind : '';
}

/**
 * A run this page did not start, as whose the program says it is: "send" or
 * "regenerate" are the user's (adopted), "task" and "channel" the program's
 * own; anything else is an outside run of nobody named.
 */
function takenRun(requestId: string, sessionId: string, kind: string, at: number, adopted: boolean): ActiveRun {
  const page = kind === 'send' || kind === 'regenerate';
  return {
    ...startRun(requestId, sessionId, at),
    origin: page ? 'page' : 'outside',
    kind: page ? kind : 'outside',
    source: kind === 'task' || kind === 'channel' ? kind : null,
    userText: null,
    attachments: [],
    adopted: adopted || page,
    seenSeq: 0,
    catchingUp: false,
    endedSerial: 0,
  };
}

/** Asks for the run's events so far; what comes meanwhile waits in `catching`. */
function catchUp(run: ActiveRun, waiting: unknown[]): ActiveRun {
  catching.set(run.requestId, waiting);
  invoke<unknown>('list_live_replies', { requestId: run.requestId }).then(
    (answer) => caughtUp(run.requestId, answer),
    (reason) => {
      console.warn(`the events of a running reply could not be had, shown from where the page came in: ${errorText(reason)}`);
      caughtUp(run.requestId, null);
    },
  );
  return { ...run, catchingUp: true };
}

/** Folds in the run's events so far, then those that came meanwhile. */
function caughtUp(requestId: string, answer: unknown): void {
  const waiting = catching.get(requestId);
  catching.delete(requestId);
  const run = runs.get(requestId);
  if (!waiting || !run) return;
  let next: ActiveRun = { ...run, catchingUp: false };
  const entry = asRecords(answer)[0];
  // A run that ended meanwhile is shown by its stored copy; one the program
  // no longer has (it just ended) by what came meanwhile until then.
  if (entry && text(entry, 'requestId') === requestId && run.outcome === null) {
    const deltas = Array.isArray(entry.deltas) ? (entry.deltas as unknown[]) : [];
    let state: RunState = startRun(requestId, run.sessionId, num(asRecords(deltas)[0] ?? {}, 'at') ?? run.startedAt);
    for (const payload of deltas) {
      const delta = readDelta(payload);
      if (delta) state = applyDelta(state, delta, num(payload as JsonRecord, 'at') ?? now());
    }
    next = { ...next, ...state, stopping: run.stopping || entry.stopping === true, seenSeq: num(entry, 'seq') ?? 0 };
  }
  runs.set(requestId, next);
  for (const payload of waiting) onDelta(payload);
  notifyNow();
}

function onDelta(payload: unknown): void {
  const delta = readDelta(payload);
  if (!delta) return;
  messageStored(delta.requestId);
  let run = runs.get(delta.requestId);
  if (!run && finishedIds.has(delta.requestId)) return;
  const seq = seqOf(payload);
  if (run && seq !== 0 && seq <= run.seenSeq) return;
  const waiting = catching.get(delta.requestId);
  if (waiting) {
    waiting.push(payload);
    return;
  }
  if (!run) {
    // A reply this page did not start; a final delta alone starts nothing.
    if (delta.sessionId === '' || delta.done) return;
    run = takenRun(delta.requestId, delta.sessionId, kindOf(payload), now(), false);
    if (seq > 1) {
      // Its beginning came before this page: drawn as whose it is at once,
      // its text once its events so far are here.
      put(catchUp(run, [payload]));
      return;
    }
  }
  const next: ActiveRun = { ...run, ...applyDelta(run, delta, now()), seenSeq: Math.max(run.seenSeq, seq) };
  // Only text pieces wait for a frame: a failure or the end is shown at once,
  // since the command's answer can follow within the same frame and take the
  // run away before it was ever drawn.
  put(next, !delta.done && delta.error === null);
  if (next.origin === 'outside' && next.streamDone && next.seenSeq === 0) {
    // Nothing numbers its events, so no end will be told of either.
    setTimeout(() => {
      if (runs.get(next.requestId)?.streamDone) drop(next.requestId);
    }, OUTSIDE_RUN_LINGER_MS);
  }
}

/** Whether the run has no command of this page to answer it. */
function unanswered(run: ActiveRun): boolean {
  return run.origin === 'outside' || run.adopted;
}

/**
 * Takes away the finished runs of the session that no command of this page
 * answers, once a read of its history has landed that began when the count
 * of ends stood at `readFrom` (endsSoFar()): the runs that ended by then are
 * in it. A run nothing numbers (no end will be told) goes at its final delta.
 */
export function settleOutsideRuns(sessionId: string, readFrom = Number.POSITIVE_INFINITY): void {
  for (const run of [...runs.values()]) {
    if (!unanswered(run) || run.sessionId !== sessionId) continue;
    const held = run.endedSerial > 0 ? run.endedSerial <= readFrom : run.seenSeq === 0 && run.streamDone;
    if (held) forget(run.requestId);
  }
  notifyNow();
}

/**
 * Takes over the replies the program says are running: each is drawn as
 * whose it is at once, and its events so far are asked for on their own.
 * Runs this page already holds keep what they have.
 */
function takeOver(entries: unknown): void {
  let taken = 0;
  for (const entry of asRecords(entries)) {
    const requestId = text(entry, 'requestId');
    const sessionId = text(entry, 'sessionId');
    if (requestId === '' || sessionId === '' || finishedIds.has(requestId)) continue;
    const held = runs.get(requestId);
    if (held) {
      if (held.adopted) taken++;
      if (entry.stopping === true && !held.stopping) put({ ...held, stopping: true });
      continue;
    }
    let run = { ...takenRun(requestId, sessionId, text(entry, 'kind'), now(), true), stopping: entry.stopping === true };
    if ((num(entry, 'seq') ?? 0) > 0) run = catchUp(run, []);
    runs.set(requestId, run);
    taken++;
  }
  if (taken > 0) console.info(`replies running when the page loaded, taken over: ${taken}`);
  notifyNow();
}

function onRunEnd(payload: unknown): void {
  const requestId = payload && typeof payload === 'object' ? (payload as Record<string, unknown>).requestId : undefined;
  if (typeof requestId !== 'string') return;
  const run = runs.get(requestId);
  if (!run) {
    // Over before this page held it: a list answered later must not bring it back.
    if (!finishedIds.has(requestId)) forget(requestId);
    return;
  }
  // A command of this page answers its own runs, with what they stored.
  if (!unanswered(run)) return;
  catching.delete(requestId);
  const ended: ActiveRun = { ...run, ...finishRun(run, now()), streamDone: true, catchingUp: false, endedSerial: ++endSerial };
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
      // A read taken back for a newer one (or failed) leaves the run shown
      // until a read that holds it lands (settleOutsideRuns).
      if (!messages) return;
      if (ended.outcome === 'cancelled') rememberStoppedReply(newestAssistantId(messages, ended.startedAt));
      if (runs.has(requestId)) {
        forget(requestId);
        notifyNow();
      }
    },
    () => undefined,
  );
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
  if (listed !== null) {
    await listed;
    if (isSessionBusy(options.sessionId)) throw new RunBusyError(options.busyText);
  }
  const requestId = newRequestId();
  const run: ActiveRun = {
    ...startRun(requestId, options.sessionId, now()),
    origin: 'page',
    kind: options.command === 'regenerate_message' ? 'regenerate' : 'send',
    source: null,
    userText: options.userText,
    attachments: options.attachments ?? [],
    adopted: false,
    seenSeq: 0,
    catchingUp: false,
    endedSerial: 0,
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
  const listing = invoke<unknown>('list_live_replies')
    .then(takeOver, (reason) => console.warn(`the replies running when the page loaded could not be listed: ${errorText(reason)}`))
    .finally(() => {
      if (listed === listing) listed = null;
    });
  listed = listing;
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
  catching.clear();
  endSerial = 0;
  listed = null;
  notifyPending = false;
  installed = false;
}
