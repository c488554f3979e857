// Asks before unsaved edits are dropped: an editor says whether its draft
// differs from what is stored, and every way out of it (another record in
// the list beside it, Cancel, Escape, the close button) goes through
// `confirmThen`, which runs the step at once when nothing would be lost.
// While the draft differs, the editor is also in the register of unsaved
// edits, so the frame asks before another page or closing the window.

import type { JSX } from 'preact';
import { useRef, useState } from 'preact/hooks';
import { t } from '../i18n';
import { draftChanged } from '../lib/draft';
import { useUnsavedEdits } from '../lib/unsavedEdits';
import { Button } from './Button';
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
  useUnsavedEdits(dirty);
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

export interface GuardedDraft<T> {
  draft: T;
  setDraft: (next: T | ((current: T) => T)) => void;
  guard: DiscardGuard;
  /** Closes the editor, asking first when the draft differs from where it started. */
  close: () => void;
  /** Tells the editor that `saved` is now what is stored (an editor that stays open after a save). */
  markSaved: (saved: T) => void;
}

/** An editor's draft with the unsaved-edits question on every way out of it. */
export function useGuardedDraft<T>(initial: () => T, onClose: () => void): GuardedDraft<T> {
  const [draft, setDraft] = useState<T>(initial);
  const [start, setStart] = useState<T>(draft);
  const guard = useDiscardGuard(draftChanged(draft, start));
  return { draft, setDraft, guard, close: () => guard.confirmThen(onClose), markSaved: setStart };
}

interface EditorFooterProps {
  onCancel: () => void;
  saveLabel: string;
  busy: boolean;
  disabled?: boolean;
  /** The form the save button submits; without one, `onSave` is called. */
  form?: string;
  onSave?: () => void;
  testId: string;
}

/** Cancel and the save button under an editor, the same in every editor dialog. */
export function EditorFooter({ onCancel, saveLabel, busy, disabled, form, onSave, testId }: EditorFooterProps): JSX.Element {
  return (
    <>
      <Button onClick={onCancel}>{t('common.cancel')}</Button>
      <Button
        variant="primary"
        icon="check"
        busy={busy}
        disabled={disabled}
        type={form ? 'submit' : 'button'}
        form={form}
        onClick={form ? undefined : onSave}
        data-testid={testId}
      >
        {saveLabel}
      </Button>
    </>
  );
}
