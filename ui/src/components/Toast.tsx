// Short notices in the corner: `toast.show(text)` from anywhere, one viewport
// in the frame. Errors stay until dismissed; other notices leave by themselves.

import type { JSX } from 'preact';
import { createStore, useStore } from '../lib/store';
import { t } from '../i18n';
import { Icon } from './Icon';

export type ToastKind = 'info' | 'success' | 'error';

interface ToastEntry {
  id: number;
  kind: ToastKind;
  text: string;
}

/** How long an info or success notice stays. */
export const TOAST_DURATION_MS = 4000;

const toasts = createStore<ToastEntry[]>([]);
let nextId = 1;

function dismiss(id: number): void {
  toasts.set(toasts.get().filter((entry) => entry.id !== id));
}

export const toast = {
  show(text: string, kind: ToastKind = 'info'): void {
    const entry = { id: nextId++, kind, text };
    toasts.set([...toasts.get(), entry]);
    if (kind !== 'error') setTimeout(() => dismiss(entry.id), TOAST_DURATION_MS);
  },
  dismiss,
};

export function ToastViewport(): JSX.Element {
  const entries = useStore(toasts);
  return (
    <div class="toast-viewport" role="region" aria-live="polite" aria-label={t('common.notifications')}>
      {entries.map((entry) => (
        <div key={entry.id} class={`toast toast-${entry.kind}`} role={entry.kind === 'error' ? 'alert' : 'status'}>
          <Icon name={entry.kind === 'error' ? 'alert' : entry.kind === 'success' ? 'check' : 'info'} />
          <span class="toast-text">{entry.text}</span>
          <button type="button" class="toast-close" aria-label={t('common.dismiss')} onClick={() => dismiss(entry.id)}>
            <Icon name="close" size={14} />
          </button>
        </div>
      ))}
    </div>
  );
}
