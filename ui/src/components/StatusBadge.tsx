// A status word from the program ("ready", "success", "rate_limited", ...) as
// a badge in the interface language, coloured by what it means. A word this
// table does not know is shown as the program wrote it.

import type { JSX } from 'preact';
import { t, type MessageKey } from '../i18n';

export type StatusTone = 'success' | 'danger' | 'warning' | 'neutral';

const STATUS_LABELS: Record<string, MessageKey> = {
  ready: 'status.ready',
  connected: 'status.connected',
  disabled: 'status.disabled',
  error: 'status.error',
  success: 'status.success',
  received: 'status.received',
  rejected: 'status.rejected',
  ignored: 'status.ignored',
  rate_limited: 'status.rate_limited',
  running: 'status.running',
  failed: 'status.failed',
};

const TONES: Record<string, StatusTone> = {
  ready: 'success',
  connected: 'success',
  success: 'success',
  error: 'danger',
  failed: 'danger',
  rejected: 'danger',
  ignored: 'warning',
  rate_limited: 'warning',
};

export function statusLabel(status: string): string {
  const key = Object.prototype.hasOwnProperty.call(STATUS_LABELS, status) ? STATUS_LABELS[status] : undefined;
  return key ? t(key) : status;
}

export function statusTone(status: string): StatusTone {
  return Object.prototype.hasOwnProperty.call(TONES, status) ? TONES[status] : 'neutral';
}

export function StatusBadge({ status }: { status: string }): JSX.Element {
  const tone = statusTone(status);
  return (
    <span class={tone === 'neutral' ? 'badge' : `badge badge-${tone}`} data-status={status}>
      {status ? statusLabel(status) : '—'}
    </span>
  );
}
