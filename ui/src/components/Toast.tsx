// Short notices at the top of the page area, in the band of the title bar,
// clear of the composer's Send button and of the buttons pages put at their
// top right: `toast.show(text)` from anywhere, one viewport in the frame.
// Notices stack as a deck, the newest in front and at most two behind it,
// so a burst of them never grows down over the page. Every notice leaves by
// itself (errors stay longer, to be read); the frame clears errors when the
// user moves to another page, since they were about the old one.

import type { JSX } from 'preact';
import { createStore, useStore } from '../lib/store';
import { t } from '../i18n';
import { Icon } from './Icon';

export type ToastKind = 'info' | 'success' | 'error';

export interface ToastEntry {
  id: number;
  kind: ToastKind;
  text: string;
}

/** How long an info or success notice stays. */
export const TOAST_DURATION_MS = 4000;
/** How long an error stays unless dismissed. */
export const ERROR_TOAST_DURATION_MS = 12000;
/** Notices drawn at once: the newest, and the ones that peek out behind it. */
export const TOAST_DECK_SIZE = 3;

const toasts = createStore<ToastEntry[]>([]);
let nextId = 1;

function dismiss(id: number): void {
  toasts.set(toasts.get().filter((entry) => entry.id !== id));
}

export const toast = {
  show(text: string, kind: ToastKind = 'info'): void {
    const entry = { id: nextId++, kind, text };
    toasts.set([...toasts.get(), entry]);
    setTimeout(() => dismiss(entry.id), kind === 'error' ? ERROR_TOAST_DURATION_MS : TOAST_DURATION_MS);
  },
  dismiss,
  /** Removes every error notice at once. */
  dismissErrors(): void {
    const kept = toasts.get().filter((entry) => entry.kind !== 'error');
    if (kept.length !== toasts.get().length) toasts.set(kept);
  },
  /** The notices on screen, oldest first; for tests. */
  current(): readonly ToastEntry[] {
    return toasts.get();
  },
};

/** The notices drawn, newest first, with how deep each sits in the deck. */
export function deckOf(entries: readonly ToastEntry[]): Array<{ entry: ToastEntry; depth: number }> {
  return entries
    .slice(-TOAST_DECK_SIZE)
    .reverse()
    .map((entry, depth) => ({ entry, depth }));
}

export function ToastViewport(): JSX.Element {
  const entries = useStore(toasts);
  return (
    <div class="toast-viewport" role="region" aria-live="polite" aria-label={t('common.notifications')}>
      {deckOf(entries).map(({ entry, depth }) => (
        <div
          key={entry.id}
          class={`toast toast-${entry.kind}`}
          role={entry.kind === 'error' ? 'alert' : 'status'}
          data-depth={depth}
          style={{ zIndex: TOAST_DECK_SIZE - depth }}
          aria-hidden={depth > 0 ? 'true' : undefined}
        >
          <Icon name={entry.kind === 'error' ? 'alert' : entry.kind === 'success' ? 'check' : 'info'} />
          <span class="toast-text" title={entry.text}>
            {entry.text}
          </span>
          <button type="button" class="toast-close" aria-label={t('common.dismiss')} onClick={() => dismiss(entry.id)}>
            <Icon name="close" size={14} />
          </button>
        </div>
      ))}
    </div>
  );
}
