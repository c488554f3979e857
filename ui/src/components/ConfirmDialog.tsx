// Asks before an action that cannot be undone. The safe choice has the focus.

import type { JSX } from 'preact';
import { t } from '../i18n';
import { Button } from './Button';
import { Dialog } from './Dialog';

interface ConfirmDialogProps {
  open: boolean;
  title: string;
  message: string;
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
  testId?: string;
  busy?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

export function ConfirmDialog({
  open,
  title,
  message,
  confirmLabel,
  cancelLabel,
  danger = false,
  testId,
  busy = false,
  onConfirm,
  onCancel,
}: ConfirmDialogProps): JSX.Element {
  return (
    <Dialog
      open={open}
      title={title}
      onClose={onCancel}
      width="narrow"
      testId={testId}
      footer={
        <>
          <Button autoFocus onClick={onCancel} data-testid="confirm-cancel">
            {cancelLabel ?? t('common.cancel')}
          </Button>
          <Button variant={danger ? 'danger' : 'primary'} busy={busy} onClick={onConfirm} data-testid="confirm-ok">
            {confirmLabel ?? t('common.confirm')}
          </Button>
        </>
      }
    >
      <p class="confirm-message">{message}</p>
    </Dialog>
  );
}
