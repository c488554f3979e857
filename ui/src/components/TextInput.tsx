// Text fields: a one-line input and a multi-line area with the shared look.

import type { JSX } from 'preact';

export type TextInputProps = Omit<JSX.InputHTMLAttributes<HTMLInputElement>, 'onInput' | 'value' | 'type'> & {
  value: string;
  onValue: (value: string) => void;
  type?: 'text' | 'search' | 'url' | 'password' | 'number' | 'email';
  invalid?: boolean;
};

export function TextInput({ value, onValue, type = 'text', invalid, class: className, ...rest }: TextInputProps): JSX.Element {
  return (
    <input
      {...rest}
      type={type}
      class={['input', invalid ? 'input-invalid' : '', className ?? ''].filter(Boolean).join(' ')}
      aria-invalid={invalid ? 'true' : undefined}
      value={value}
      onInput={(event) => onValue((event.currentTarget as HTMLInputElement).value)}
    />
  );
}

export type TextAreaProps = Omit<JSX.TextareaHTMLAttributes<HTMLTextAreaElement>, 'onInput' | 'value' | 'rows'> & {
  value: string;
  onValue: (value: string) => void;
  rows?: number;
  invalid?: boolean;
};

export function TextArea({ value, onValue, rows = 4, invalid, class: className, ...rest }: TextAreaProps): JSX.Element {
  return (
    <textarea
      {...rest}
      rows={rows}
      class={['input', 'textarea', invalid ? 'input-invalid' : '', className ?? ''].filter(Boolean).join(' ')}
      aria-invalid={invalid ? 'true' : undefined}
      value={value}
      onInput={(event) => onValue((event.currentTarget as HTMLTextAreaElement).value)}
    />
  );
}
