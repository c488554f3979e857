// The one form field of the interface: a label, the control, then a hint or an
// error below it. The control gets the ids that tie the label and the message
// to it, and its invalid mark, so every form marks a field the same way.
// TextField, AreaField, SelectField and SecretField are the usual controls
// already wired.

import type { ComponentChildren, JSX } from 'preact';
import { useId, useState } from 'preact/hooks';
import { Button } from './Button';
import { TextArea, TextInput, type TextAreaProps, type TextInputProps } from './TextInput';

/** What a field hands its control. */
export interface FieldControl {
  id: string;
  describedBy: string | undefined;
  invalid: boolean;
}

export interface FieldShell {
  label: string;
  hint?: string | null;
  /** A problem with the field, in the user's words; marks the field and replaces the hint. */
  error?: string | null;
  /** The name a save error can point at (see `revealField`). */
  name?: string;
  /** Extra classes of the field's box, for layouts. */
  fieldClass?: string;
}

interface FormFieldProps extends FieldShell {
  children: (control: FieldControl) => ComponentChildren;
}

export function FormField({ label, hint, error, name, fieldClass, children }: FormFieldProps): JSX.Element {
  const id = useId();
  const messageId = `${id}-message`;
  const message = error || hint;
  const classes = ['field', error ? 'field-error' : '', fieldClass ?? ''].filter(Boolean).join(' ');
  return (
    <div class={classes} data-field={name}>
      <label class="field-label" for={id}>
        {label}
      </label>
      {children({ id, describedBy: message ? messageId : undefined, invalid: !!error })}
      {message ? (
        <p id={messageId} class={error ? 'field-message field-message-error' : 'field-message'} role={error ? 'alert' : undefined}>
          {message}
        </p>
      ) : null}
    </div>
  );
}

/** A one-line text field. */
export function TextField({ label, hint, error, name, fieldClass, ...input }: FieldShell & Omit<TextInputProps, 'id' | 'invalid'>): JSX.Element {
  return (
    <FormField label={label} hint={hint} error={error} name={name} fieldClass={fieldClass}>
      {({ id, describedBy, invalid }) => <TextInput {...input} id={id} aria-describedby={describedBy} invalid={invalid} />}
    </FormField>
  );
}

/** A multi-line text field. */
export function AreaField({ label, hint, error, name, fieldClass, ...area }: FieldShell & Omit<TextAreaProps, 'id' | 'invalid'>): JSX.Element {
  return (
    <FormField label={label} hint={hint} error={error} name={name} fieldClass={fieldClass}>
      {({ id, describedBy, invalid }) => <TextArea {...area} id={id} aria-describedby={describedBy} invalid={invalid} />}
    </FormField>
  );
}

export interface SelectOption {
  value: string;
  label: string;
}

type SelectProps = Omit<JSX.SelectHTMLAttributes<HTMLSelectElement>, 'value' | 'onChange' | 'id' | 'class'> & {
  value: string;
  onValue: (value: string) => void;
  options: readonly SelectOption[];
};

/**
 * A choice from a list. The select fills the field's width and never grows
 * past it, however long an option is (a long title must not widen a dialog).
 */
export function SelectField({ label, hint, error, name, fieldClass, value, onValue, options, ...select }: FieldShell & SelectProps): JSX.Element {
  return (
    <FormField label={label} hint={hint} error={error} name={name} fieldClass={fieldClass}>
      {({ id, describedBy, invalid }) => (
        // The engine lets a long option's text overflow past the select: the box clips it.
        <span class="select-box">
          <select
            {...select}
            id={id}
            class={invalid ? 'select select-field input-invalid' : 'select select-field'}
            aria-describedby={describedBy}
            aria-invalid={invalid ? 'true' : undefined}
            value={value}
            onChange={(event) => onValue((event.currentTarget as HTMLSelectElement).value)}
          >
            {options.map((option) => (
              <option key={option.value} value={option.value}>
                {option.label}
              </option>
            ))}
          </select>
        </span>
      )}
    </FormField>
  );
}

/**
 * Brings the field named `name` inside `root` into view and puts the focus
 * on its control, so a save error that names a field is seen where it is.
 */
export function revealField(root: Element | null, name: string): void {
  const field = root?.querySelector(`[data-field="${CSS.escape(name)}"]`);
  if (!field) return;
  field.scrollIntoView({ block: 'nearest' });
  const control = field.querySelector<HTMLElement>('input, textarea, select, button');
  control?.focus({ preventScroll: true });
}

type SecretProps = FieldShell &
  Omit<TextInputProps, 'id' | 'invalid' | 'type'> & {
    showLabel: string;
    hideLabel: string;
    toggleTestId?: string;
  };

/**
 * A key or password: typed hidden, with a button that shows it while the
 * user checks what was typed. Never filled in by the browser.
 */
export function SecretField({ label, hint, error, name, fieldClass, showLabel, hideLabel, toggleTestId, class: className, ...input }: SecretProps): JSX.Element {
  const [shown, setShown] = useState(false);
  return (
    <FormField label={label} hint={hint} error={error} name={name} fieldClass={fieldClass}>
      {({ id, describedBy, invalid }) => (
        <div class="field-with-button">
          <TextInput
            {...input}
            id={id}
            class={className ? `input-secret ${className}` : 'input-secret'}
            aria-describedby={describedBy}
            invalid={invalid}
            type={shown ? 'text' : 'password'}
            autoComplete="off"
            spellcheck={false}
          />
          <Button size="small" variant="quiet" aria-pressed={shown ? 'true' : 'false'} onClick={() => setShown(!shown)} data-testid={toggleTestId}>
            {shown ? hideLabel : showLabel}
          </Button>
        </div>
      )}
    </FormField>
  );
}
