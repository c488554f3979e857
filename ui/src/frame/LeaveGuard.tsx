// The frame's question before unsaved edits are left behind by a way out no
// editor sees: another page (the rail, a link, an address change) and the
// window's close button. The shell asks the page through
// `window.__veltrinCloseRequested` before it closes the window: true means
// the page keeps the window open and asks the user, who may close it from
// the question. Without edits to ask about, the page still keeps the window
// while the composer's unsent text is written, and then closes it itself;
// should that take longer than a moment, a notice says why, and a second
// press closes at once. An end nobody can answer (SIGTERM, a logout) waits,
// for a moment, for `window.__veltrinEnding()`, which writes what is due,
// waits for messages just sent to be stored, and asks nothing.

import type { JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, windowAction } from '../bridge';
import { ConfirmDialog } from '../components/ConfirmDialog';
import { toast } from '../components/Toast';
import { t } from '../i18n';
import { flushComposerDrafts, hasUnwrittenDrafts } from '../lib/composerDrafts';
import { sentMessagesStored } from '../lib/runs/runStore';
import { hasUnsavedEdits } from '../lib/unsavedEdits';

/** How long the close button's wait for the unsent text goes unexplained. */
export const CLOSE_NOTICE_AFTER_MS = 400;

type Pending = { kind: 'leave'; step: () => void } | { kind: 'close' };

interface CloseWindow {
  __veltrinCloseRequested?: () => boolean;
  __veltrinEnding?: () => Promise<boolean>;
}

export interface LeaveGuard {
  /** Runs `step` now when nothing is unsaved; otherwise once the user agreed to drop the edits. */
  confirmLeave: (step: () => void) => void;
  dialog: JSX.Element;
}

export function useLeaveGuard(): LeaveGuard {
  const [pending, setPending] = useState<Pending | null>(null);
  const [closing, setClosing] = useState(false);
  // Whether the question is on screen, for the shell's call that arrives outside any render.
  const asking = useRef(false);
  asking.current = pending !== null;

  useEffect(() => {
    const host = window as unknown as CloseWindow;
    // After a write that failed, the next press closes whatever is due; so
    // does a press while a write is still on its way.
    let writeFailed = false;
    let writing = false;
    host.__veltrinCloseRequested = () => {
      if (hasUnsavedEdits()) {
        // A second press of the close button while the question is up changes nothing.
        if (!asking.current) setPending({ kind: 'close' });
        return true;
      }
      if (writeFailed || writing || !hasUnwrittenDrafts()) return false;
      writing = true;
      const notice = setTimeout(() => toast.show(t('chat.draftSavingBeforeClose')), CLOSE_NOTICE_AFTER_MS);
      flushComposerDrafts()
        .then(
          () => windowAction('close').catch(() => undefined),
          (reason: unknown) => {
            writeFailed = true;
            toast.show(t('chat.draftKeepFailed', { error: errorText(reason) }), 'error');
          },
        )
        .finally(() => {
          writing = false;
          clearTimeout(notice);
        });
      return true;
    };
    // Resolves once every text due is with the program and every message
    // just sent is stored (true), or a text could not be written (false).
    host.__veltrinEnding = () =>
      Promise.all([flushComposerDrafts(), sentMessagesStored()]).then(
        () => true,
        () => false,
      );
    return () => {
      delete host.__veltrinCloseRequested;
      delete host.__veltrinEnding;
    };
  }, []);

  const confirmLeave = (step: () => void) => {
    if (!hasUnsavedEdits()) step();
    else setPending({ kind: 'leave', step });
  };

  const confirm = () => {
    const now = pending;
    if (now?.kind === 'close') {
      setClosing(true);
      // The window goes, and the page with it; a refusal leaves the question up.
      windowAction('close').catch(() => setClosing(false));
      return;
    }
    setPending(null);
    now?.step();
  };

  const dialog = (
    <ConfirmDialog
      open={pending !== null}
      title={t('common.discardTitle')}
      message={pending?.kind === 'close' ? t('common.discardBeforeClose') : t('common.discardBeforeLeave')}
      confirmLabel={pending?.kind === 'close' ? t('common.discardAndClose') : t('common.discard')}
      cancelLabel={t('common.keepEditing')}
      danger
      busy={closing}
      testId="leave-confirm"
      onConfirm={confirm}
      onCancel={() => setPending(null)}
    />
  );
  return { confirmLeave, dialog };
}
