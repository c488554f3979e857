// The page's part of the start: once the first frame is drawn, show and focus
// the (hidden) window, then tell the program "boot-ready". The program shows the
// window on "boot-ready" as well and has its own fallback, so a failing step is
// logged and the sequence goes on.

import type { WindowAction } from './bridge';

export interface BootPeer {
  windowAction(action: WindowAction): Promise<unknown>;
  emit(event: string, payload?: unknown): Promise<unknown>;
}

export const BOOT_READY_EVENT = 'boot-ready';

/** How long to wait for a paint before going on: a hidden window may never paint. */
export const FIRST_PAINT_WAIT_MS = 100;

let announced = false;

/** Resolves after the next paint, or after FIRST_PAINT_WAIT_MS, whichever comes first. */
export function afterFirstPaint(waitMs = FIRST_PAINT_WAIT_MS): Promise<void> {
  return new Promise((resolve) => {
    const done = () => resolve();
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(done, 0));
    setTimeout(done, waitMs);
  });
}

async function step(what: string, action: () => Promise<unknown>): Promise<void> {
  try {
    await action();
  } catch (error) {
    console.warn(`start: ${what} failed`, error);
  }
}

/**
 * Runs the start sequence once per page life: show, focus, then "boot-ready".
 * Later calls return at once, so a re-render or a second mount never announces twice.
 */
export async function announceReady(peer: BootPeer, drawn: () => Promise<void> = afterFirstPaint): Promise<void> {
  if (announced) return;
  announced = true;
  await drawn();
  await step('window show', () => peer.windowAction('show'));
  await step('window focus', () => peer.windowAction('focus'));
  await step(BOOT_READY_EVENT, () => peer.emit(BOOT_READY_EVENT, null));
}

export function resetBootForTesting(): void {
  announced = false;
}
