// A modal dialog on the native <dialog> element: it traps focus, closes on
// Escape and returns focus to where it was, without any code of ours.

import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useId, useRef } from 'preact/hooks';
import { t } from '../i18n';
import { Button } from './Button';

interface DialogProps {
  open: boolean;
  title: string;
  onClose: () => void;
  children: ComponentChildren;
  footer?: ComponentChildren;
  width?: 'narrow' | 'regular' | 'wide';
  testId?: string;
}

export function Dialog({ open, title, onClose, children, footer, width = 'regular', testId }: DialogProps): JSX.Element {
  const ref = useRef<HTMLDialogElement>(null);
  const titleId = useId();

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) {
      if (typeof dialog.showModal === 'function') dialog.showModal();
      else dialog.setAttribute('open', '');
    }
    if (!open && dialog.open) dialog.close();
  }, [open]);

  return (
    <dialog
      ref={ref}
      class={`dialog dialog-${width}`}
      aria-labelledby={titleId}
      data-testid={testId}
      onCancel={(event) => {
        event.preventDefault();
        onClose();
      }}
    >
      {open ? (
        <div class="dialog-body">
          <header class="dialog-header">
            <h2 id={titleId} class="dialog-title">
              {title}
            </h2>
            <Button variant="quiet" size="small" icon="close" label={t('common.close')} onClick={onClose} />
          </header>
          <div class="dialog-content">{children}</div>
          {footer ? <footer class="dialog-footer">{footer}</footer> : null}
        </div>
      ) : null}
    </dialog>
  );
}
