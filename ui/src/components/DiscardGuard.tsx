// Asks before unsaved edits are dropped: an editor says whether its draft
// differs from what is stored, and every way out of it (another record in
// the list beside it, Cancel, Escape, the close button) goes through
// `confirmThen`, which runs the step at once when nothing would be lost.

import type { JSX } from 'preact';
import { useRef, useState } from 'preact/hooks';
import { t } from '../i18n';
import { ConfirmDialog } from './ConfirmDialog';

export interface DiscardGuard {
  /** Runs `step` now when nothing is unsaved; otherwise after the user agreed to drop the edits. */
  confirmThen: (step: () => void) => void;
  /** The question, to be rendered by the owner of the guard. */
  dialog: JSX.Element;
}

export function useDiscardGuard(dirty: boolean): DiscardGuard {
  // The latest answer, so a step queued from an older render still sees it.
  const dirtyNow = useRef(dirty);
  dirtyNow.current = dirty;
  const [pending, setPending] = useState<(() => void) | null>(null);

  const confirmThen = (step: () => void) => {
    if (!dirtyNow.current) step();
    else setPending(() => step);
  };

  const dialog = (
    <ConfirmDialog
      open={pending !== null}
      title={t('common.discardTitle')}
      message={t('common.discardBody')}
      confirmLabel={t('common.discard')}
      cancelLabel={t('common.keepEditing')}
      danger
      testId="discard-confirm"
      onConfirm={() => {
        const step = pending;
        setPending(null);
        step?.();
      }}
      onCancel={() => setPending(null)}
    />
  );
  return { confirmThen, dialog };
}
