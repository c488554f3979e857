// The page's only way to reach the program: commands, events and window actions
// carried by the shell's "veltrin" script message handler, plus the fan-out of
// events that the program pushes in through window.__veltrinEvent.
//
// A command either resolves with its JSON value or rejects with one error text
// (a string), exactly as the program answers it; the page never sees an Error
// object from the bridge, so callers can compare and show texts directly.
// The program answers with the JSON text of the value and the page parses it
// here: an object handed over by WebKit's reply path would lose the order of
// its keys, and records are shown and compared in their declared order.
// A command goes the same way in the other direction: the page writes the
// message as JSON text and the program parses it where the command runs. An
// object was rebuilt and written out again on the window's own thread, and a
// 17 MB argument kept Stop and every frame waiting for seconds. WebKit still
// copies every message on that thread, so a long text goes as an invoke that
// names an upload, then in parts, one at a time: a Stop called meanwhile
// waits for one part at most, and the command keeps its place in line.
// A long answer comes back the same way: the program answers with a record
// naming it and the number of its parts, and the page asks for the parts,
// a few at a time, so the window's thread never hands over more than a part
// at once and Stop's answer comes between two of them. A worker joins and
// parses it (answerWorker.ts), so the page's own thread does not either.
// A read the page no longer wants (the conversation it was for was left) is
// taken back: an invoke given an AbortSignal carries a call id, and the
// abort tells the program, which then skips the read if it has not started,
// writes no answer if it has, and lets go of a long answer's parts the page
// stops taking. Reads left behind used to run, and cross, one after another
// before the one the user settled on.

import type { ParsedMessage } from './answerWorker';
import type { CommandName } from './commands';

export type EventCallback = (payload: unknown) => void;
export type Unlisten = () => void;
export type WindowAction = 'show' | 'focus' | 'close';

type Envelope =
  | { kind: 'invoke'; name: string; args: Record<string, unknown> }
  | { kind: 'emit'; event: string; payload: unknown }
  | { kind: 'window'; action: WindowAction };

/**
 * An invoke as it is posted: its name, and the whole message as JSON text,
 * or the id of the upload that brings the text in parts.
 */
export type InvokeText =
  | { kind: 'invoke'; name: string; text: string; call?: string }
  | { kind: 'invoke'; name: string; upload: string; call?: string };

/** The page no longer wants a call's answer, or the rest of a long answer's parts. */
export interface DropMessage {
  kind: 'drop';
  call?: string;
  answer?: string;
}

/** One part of an upload's text, the last one marked. */
export interface UploadPart {
  kind: 'part';
  upload: string;
  text: string;
  last: boolean;
}

/** A request for one part of a long answer; the program resolves it with that part's text. */
export interface AnswerPartRequest {
  kind: 'answer-part';
  answer: string;
  index: number;
}

/** What the program answers in place of a long answer's text: its id and how many parts it has. */
export interface AnswerInParts {
  answer: string;
  parts: number;
}

type Posted = Exclude<Envelope, { kind: 'invoke' }> | InvokeText | UploadPart | AnswerPartRequest | DropMessage;

/**
 * The reply-capable handler that the shell installs on window.webkit.messageHandlers;
 * it resolves with the JSON text of the answer.
 */
export interface ReplyHandler {
  postMessage(message: Posted): Promise<unknown>;
}

/**
 * The longest text one message carries, in UTF-16 units, and how many parts
 * are posted before the first is taken. The window's thread copies a part
 * of this size in a few milliseconds, so a call made meanwhile waits for
 * that many parts at most; a second part under way keeps the upload from
 * waiting out every round trip.
 */
export const PART_UNITS = 64 * 1024;
export const PARTS_IN_FLIGHT = 2;

/** What the program answers for a message JSON cannot write (a cycle, a BigInt). */
export const NOT_JSON_TEXT = 'the message is not a JSON value';

/** What a call rejects with once its caller aborted it (the program's own text for a read it skipped). */
export const NOT_WANTED_TEXT = 'the page no longer wants this answer';

export interface InvokeOptions {
  /**
   * Aborted once the answer is no longer wanted (the page left what it was
   * for): the call rejects with NOT_WANTED_TEXT at once, and the program
   * skips it if it is a read not yet started. A change the page asked for
   * still happens.
   */
  signal?: AbortSignal;
}

interface BridgeWindow {
  webkit?: { messageHandlers?: Record<string, ReplyHandler | undefined> };
  veltrin?: VeltrinApi;
  __veltrinEvent?: (event: string, payload: unknown) => void;
}

/** What window.veltrin offers to the page's own code and to end-to-end tests. */
export interface VeltrinApi {
  invoke<T = unknown>(name: string, args?: Record<string, unknown>, options?: InvokeOptions): Promise<T>;
  listen(event: string, callback: EventCallback): Unlisten;
  emit(event: string, payload?: unknown): Promise<null>;
}

export const HANDLER_NAME = 'veltrin';

/**
 * How deeply a message may nest arrays and objects: the program refuses
 * deeper JSON, and the window's own message passing may never answer a value
 * nested tens of thousands deep, so such a message is refused here.
 */
export const MAX_NESTING_DEPTH = 512;
export const TOO_DEEP_TEXT = `JSON nesting is deeper than ${MAX_NESTING_DEPTH} levels`;

/** Whether `value` nests arrays and objects deeper than `limit`; walks without recursion. */
export function nestsDeeperThan(value: unknown, limit: number): boolean {
  const pending: Array<[unknown, number]> = [[value, 0]];
  const seen = new Set<object>();
  while (pending.length > 0) {
    const [current, depth] = pending.pop() as [unknown, number];
    if (current === null || typeof current !== 'object' || seen.has(current)) continue;
    if (depth + 1 > limit) return true;
    seen.add(current);
    const members = Array.isArray(current) ? current : Object.values(current);
    for (const member of members) pending.push([member, depth + 1]);
  }
  return false;
}

const listeners = new Map<string, Set<{ callback: EventCallback }>>();

function hostWindow(): BridgeWindow | undefined {
  return typeof window === 'undefined' ? undefined : (window as unknown as BridgeWindow);
}

function replyHandler(): ReplyHandler | undefined {
  const handler = hostWindow()?.webkit?.messageHandlers?.[HANDLER_NAME];
  return handler && typeof handler.postMessage === 'function' ? handler : undefined;
}

/** True when the page runs inside the desktop program (the shell's handler is present). */
export function isInsideApp(): boolean {
  return replyHandler() !== undefined;
}

/**
 * Turns whatever a rejected promise carried into the one error text the page shows.
 * The shell rejects with a string; WebKit may wrap it into an Error on the way.
 */
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === 'object' && 'message' in reason) {
    const message = (reason as { message: unknown }).message;
    if (typeof message === 'string') return message;
  }
  return String(reason);
}

function outsideAppText(what: string): string {
  return `The Veltrin bridge is not available: ${what} needs the desktop app (this page runs in a plain browser).`;
}

/** The value of one answer: the program sends JSON text; anything else passes as it is. */
export function decodeAnswer(raw: unknown): unknown {
  if (typeof raw !== 'string') return raw;
  try {
    return JSON.parse(raw);
  } catch {
    throw `The program answered with text that is not JSON: ${raw.slice(0, 200)}`;
  }
}

function isAnswerInParts(raw: unknown): raw is AnswerInParts {
  if (!raw || typeof raw !== 'object') return false;
  const { answer, parts } = raw as Record<string, unknown>;
  return typeof answer === 'string' && typeof parts === 'number' && Number.isInteger(parts) && parts > 0;
}

// The worker that parses long answers: undefined until first asked for,
// null where none can run (outside a page, or it failed), and the answers
// it is parsing, by job.
let parser: Worker | null | undefined;
const parsing = new Map<number, { resolve: (value: unknown) => void; reject: (reason: unknown) => void }>();
let jobs = 0;

// Whether the log was told where long answers are parsed; it is told once.
let parserTold = false;

function tellParser(where: 'worker' | 'page', why = ''): void {
  if (parserTold) return;
  parserTold = true;
  if (where === 'worker') console.info('long answers are parsed in a worker');
  else console.warn(`long answers are parsed on the page's thread: the parsing worker ${why}`);
}

function answerParser(): Worker | null {
  if (parser !== undefined) return parser;
  parser = null;
  if (typeof Worker === 'undefined') return null;
  try {
    const started = new Worker(new URL('./answerWorker.ts', import.meta.url), { type: 'module' });
    started.onmessage = ({ data }: MessageEvent<ParsedMessage>) => {
      tellParser('worker');
      const job = parsing.get(data.job);
      parsing.delete(data.job);
      if (!job) return;
      if ('value' in data) job.resolve(data.value);
      else job.reject(data.error);
    };
    // A worker that cannot run hands its answers back to this thread.
    started.onerror = (event: ErrorEvent) => {
      tellParser('page', `failed: ${event.message || 'it could not be loaded'}`);
      parser = null;
      for (const job of parsing.values()) job.reject(null);
      parsing.clear();
    };
    parser = started;
  } catch (reason) {
    tellParser('page', `could not be started: ${String(reason)}`);
    parser = null;
  }
  return parser;
}

/**
 * The value of a long answer whose parts `worker` has, parsed there; null
 * when it could not (the worker failed, or the text is not JSON, which this
 * thread then says in its own words).
 */
function parseThere(worker: Worker, job: number, parts: number): Promise<{ value: unknown } | null> {
  return new Promise((resolve) => {
    parsing.set(job, { resolve: (value) => resolve({ value }), reject: () => resolve(null) });
    worker.postMessage({ job, parts });
  });
}

/**
 * Takes the parts of a long answer in order, PARTS_IN_FLIGHT of them asked
 * for at a time, and answers its value. Each part goes on to the parsing
 * worker as it arrives; where none runs, the parts are joined and parsed
 * here. Rejects with the program's text when a part cannot be had, or with
 * a text when the whole is not JSON.
 */
async function receiveParts(handler: ReplyHandler, { answer, parts }: AnswerInParts, signal?: AbortSignal): Promise<unknown> {
  const texts: string[] = new Array<string>(parts);
  const worker = answerParser();
  const job = ++jobs;
  let next = 0;
  let failed = false;
  const taker = async (): Promise<void> => {
    while (!failed && next < parts) {
      // The parts not yet asked for stay with the program until it is told.
      if (signal?.aborted) {
        failed = true;
        throw NOT_WANTED_TEXT;
      }
      const index = next++;
      try {
        const part = await handler.postMessage({ kind: 'answer-part', answer, index });
        if (typeof part !== 'string') throw `part ${index} of the answer is not text`;
        texts[index] = part;
        worker?.postMessage({ job, index, text: part });
      } catch (reason) {
        failed = true;
        throw reason;
      }
    }
  };
  try {
    await Promise.all(Array.from({ length: Math.min(PARTS_IN_FLIGHT, parts) }, taker));
  } catch (reason) {
    // The worker lets go of the parts it holds; the program of the rest.
    worker?.postMessage({ job, parts: -1 });
    if (signal?.aborted) handler.postMessage({ kind: 'drop', answer }).catch(() => undefined);
    throw reason;
  }
  const parsed = worker ? await parseThere(worker, job, parts) : null;
  return parsed ? parsed.value : decodeAnswer(texts.join(''));
}

/** Where `text` may be cut near `end` without parting the two halves of a surrogate pair. */
export function partEnd(text: string, end: number): number {
  if (end >= text.length) return text.length;
  const unit = text.charCodeAt(end);
  return unit >= 0xdc00 && unit <= 0xdfff ? end - 1 : end;
}

/**
 * Sends the parts of an upload in order, never more than PARTS_IN_FLIGHT of
 * them not yet taken. Stops when the program refuses one: the command then
 * answers why.
 */
async function sendParts(handler: ReplyHandler, upload: string, text: string): Promise<void> {
  const ends: number[] = [];
  for (let start = 0; start < text.length; start = ends[ends.length - 1]) ends.push(partEnd(text, start + PART_UNITS));
  let next = 0;
  let refused = false;
  // Each sender takes the next part just before it posts it, so the parts
  // leave, and arrive, in their order.
  const sender = async (): Promise<void> => {
    while (!refused && next < ends.length) {
      const index = next++;
      const start = index === 0 ? 0 : ends[index - 1];
      try {
        await handler.postMessage({ kind: 'part', upload, text: text.slice(start, ends[index]), last: index === ends.length - 1 });
      } catch {
        refused = true;
      }
    }
  };
  await Promise.all(Array.from({ length: PARTS_IN_FLIGHT }, sender));
}

let uploads = 0;
let calls = 0;
// Call ids, like upload ids, are new for every page.
const pageMark = typeof crypto !== 'undefined' && 'randomUUID' in crypto ? crypto.randomUUID() : String(Math.random());

/**
 * Posts one invoke as its JSON text: whole when it is short, else as an
 * upload whose parts follow. The upload's id is new for every page, since
 * the program may still hold the ids of a page that was reloaded. A call
 * the page may take back carries its id.
 */
function postInvoke(handler: ReplyHandler, message: Extract<Envelope, { kind: 'invoke' }>, call?: string): Promise<unknown> {
  let text: string;
  try {
    text = JSON.stringify(message);
  } catch {
    throw NOT_JSON_TEXT;
  }
  const named = call === undefined ? {} : { call };
  if (text.length <= PART_UNITS) return handler.postMessage({ kind: 'invoke', name: message.name, text, ...named });
  uploads += 1;
  const upload = `${pageMark}-${uploads}`;
  const answer = handler.postMessage({ kind: 'invoke', name: message.name, upload, ...named });
  void sendParts(handler, upload, text);
  return answer;
}

/** Rejects with NOT_WANTED_TEXT once `signal` is aborted; never resolves. */
function whenAborted(signal: AbortSignal): Promise<never> {
  return new Promise((_, reject) => {
    if (signal.aborted) reject(NOT_WANTED_TEXT);
    else signal.addEventListener('abort', () => reject(NOT_WANTED_TEXT), { once: true });
  });
}

async function post(message: Envelope, what: string, signal?: AbortSignal): Promise<unknown> {
  const handler = replyHandler();
  if (!handler) throw outsideAppText(what);
  if (nestsDeeperThan(message, MAX_NESTING_DEPTH)) throw TOO_DEEP_TEXT;
  if (signal?.aborted) throw NOT_WANTED_TEXT;
  const call = signal && message.kind === 'invoke' ? `call-${pageMark}-${++calls}` : undefined;
  let answered = false;
  const received = (async () => {
    const raw = await (message.kind === 'invoke' ? postInvoke(handler, message, call) : handler.postMessage(message));
    answered = true;
    if (isAnswerInParts(raw)) {
      // Kept by the program for a page that left before it came.
      if (signal?.aborted) {
        handler.postMessage({ kind: 'drop', answer: raw.answer }).catch(() => undefined);
        throw NOT_WANTED_TEXT;
      }
      return { value: await receiveParts(handler, raw, signal) };
    }
    return { raw };
  })();
  let answer: { value: unknown } | { raw: unknown };
  try {
    if (signal && call !== undefined) {
      const onAbort = () => {
        if (!answered) handler.postMessage({ kind: 'drop', call }).catch(() => undefined);
      };
      signal.addEventListener('abort', onAbort, { once: true });
      // The call's own end after an abort is nobody's concern.
      received.catch(() => undefined);
      try {
        answer = await Promise.race([received, whenAborted(signal)]);
      } finally {
        signal.removeEventListener('abort', onAbort);
      }
    } else {
      answer = await received;
    }
  } catch (reason) {
    throw errorText(reason);
  }
  // A long answer comes parsed already.
  return 'value' in answer ? answer.value : decodeAnswer(answer.raw);
}

/**
 * Runs one program command.
 * Resolves with the command's JSON value; rejects with the program's error text
 * (unknown name, argument error, handler error) or, outside the app, with a text
 * saying the bridge is missing.
 */
export function invoke<T = unknown>(
  name: CommandName,
  args: Record<string, unknown> = {},
  options: InvokeOptions = {},
): Promise<T> {
  return post({ kind: 'invoke', name, args }, `command \`${name}\``, options.signal) as Promise<T>;
}

/** Sends an event to the program (the page announces "boot-ready" this way). */
export async function emit(event: string, payload: unknown = null): Promise<null> {
  await post({ kind: 'emit', event, payload }, `event "${event}"`);
  return null;
}

/** Shows, focuses or closes the page's own window "main" (closing ends the program). */
export async function windowAction(action: WindowAction): Promise<null> {
  await post({ kind: 'window', action }, `window ${action}`);
  return null;
}

/**
 * Subscribes to a program event. Returns a function that removes exactly this
 * subscription; calling it again does nothing. The same callback may be
 * registered twice and then runs twice.
 */
export function listen(event: string, callback: EventCallback): Unlisten {
  const entry = { callback };
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  set.add(entry);
  return () => {
    const current = listeners.get(event);
    if (!current) return;
    current.delete(entry);
    if (current.size === 0) listeners.delete(event);
  };
}

/**
 * Delivers one program event to its listeners, in subscription order.
 * A listener that throws is reported and does not keep the others from running;
 * listeners added or removed while delivering take effect from the next event.
 */
export function dispatchEvent(event: string, payload: unknown): void {
  const set = listeners.get(event);
  if (!set) return;
  for (const entry of [...set]) {
    try {
      entry.callback(payload);
    } catch (error) {
      console.error(`listener of "${event}" failed`, error);
    }
  }
}

/** Drops every subscription; for tests only. */
export function resetListenersForTesting(): void {
  listeners.clear();
}

const api: VeltrinApi = {
  invoke: (name, args, options) => invoke(name as CommandName, args ?? {}, options ?? {}),
  listen,
  emit,
};

/**
 * Publishes window.veltrin and window.__veltrinEvent. Runs before anything is
 * drawn so that the program's early events and end-to-end tests find them.
 */
export function installBridge(): VeltrinApi {
  const host = hostWindow();
  if (host) {
    host.veltrin = api;
    host.__veltrinEvent = dispatchEvent;
  }
  return api;
}
