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

import type { CommandName } from './commands';

export type EventCallback = (payload: unknown) => void;
export type Unlisten = () => void;
export type WindowAction = 'show' | 'focus' | 'close';

type Envelope =
  | { kind: 'invoke'; name: string; args: Record<string, unknown> }
  | { kind: 'emit'; event: string; payload: unknown }
  | { kind: 'window'; action: WindowAction };

/**
 * The reply-capable handler that the shell installs on window.webkit.messageHandlers;
 * it resolves with the JSON text of the answer.
 */
export interface ReplyHandler {
  postMessage(message: Envelope): Promise<unknown>;
}

interface BridgeWindow {
  webkit?: { messageHandlers?: Record<string, ReplyHandler | undefined> };
  veltrin?: VeltrinApi;
  __veltrinEvent?: (event: string, payload: unknown) => void;
}

/** What window.veltrin offers to the page's own code and to end-to-end tests. */
export interface VeltrinApi {
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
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

async function post(message: Envelope, what: string): Promise<unknown> {
  const handler = replyHandler();
  if (!handler) throw outsideAppText(what);
  if (nestsDeeperThan(message, MAX_NESTING_DEPTH)) throw TOO_DEEP_TEXT;
  let raw: unknown;
  try {
    raw = await handler.postMessage(message);
  } catch (reason) {
    throw errorText(reason);
  }
  return decodeAnswer(raw);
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
): Promise<T> {
  return post({ kind: 'invoke', name, args }, `command \`${name}\``) as Promise<T>;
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
  invoke: (name, args) => invoke(name as CommandName, args ?? {}),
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
