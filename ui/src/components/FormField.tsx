// A labelled form row: label, the control, then a hint or an error below it.
// The control receives the id so the label and the messages point at it.

import type { ComponentChildren, JSX } from 'preact';
import { useId } from 'preact/hooks';

interface FormFieldProps {
  label: string;
  hint?: string;
  error?: string | null;
  children: (ids: { id: string; describedBy: string | undefined }) => ComponentChildren;
}

export function FormField({ label, hint, error, children }: FormFieldProps): JSX.Element {
  const id = useId();
  const messageId = `${id}-message`;
  const message = error || hint;
  return (
    <div class={error ? 'field field-error' : 'field'}>
      <label class="field-label" for={id}>
        {label}
      </label>
      {children({ id, describedBy: message ? messageId : undefined })}
      {message ? (
        <p id={messageId} class={error ? 'field-message field-message-error' : 'field-message'} role={error ? 'alert' : undefined}>
          {message}
        </p>
      ) : null}
    </div>
  );
}
