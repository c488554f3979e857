// The frame's question before unsaved edits are left behind by a way out no
// editor sees: another page (the rail, a link, an address change) and the
// window's close button. The shell asks the page through
// `window.__veltrinCloseRequested` before it closes the window: true means
// the page keeps the window open and asks the user, who may close it from
// the question. Without edits to ask about, the page still keeps the window
// while the composer's unsent text is written, and then closes it itself.
// An end nobody can answer (SIGTERM, a logout) waits, for a moment, for
// `window.__veltrinEnding()`, which writes what is due and asks nothing.

import type { JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, windowAction } from '../bridge';
import { ConfirmDialog } from '../components/ConfirmDialog';
import { toast } from '../components/Toast';
import { t } from '../i18n';
import { flushComposerDrafts, hasUnwrittenDrafts } from '../lib/composerDrafts';
import { hasUnsavedEdits } from '../lib/unsavedEdits';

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
    // After a write that failed, the next press closes whatever is due.
    let writeFailed = false;
    host.__veltrinCloseRequested = () => {
      if (hasUnsavedEdits()) {
        // A second press of the close button while the question is up changes nothing.
        if (!asking.current) setPending({ kind: 'close' });
        return true;
      }
      if (writeFailed || !hasUnwrittenDrafts()) return false;
      flushComposerDrafts().then(
        () => windowAction('close').catch(() => undefined),
        (reason: unknown) => {
          writeFailed = true;
          toast.show(t('chat.draftKeepFailed', { error: errorText(reason) }), 'error');
        },
      );
      return true;
    };
    // Resolves once every text due is with the program (true) or could not be (false).
    host.__veltrinEnding = () => flushComposerDrafts().then(() => true, () => false);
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
