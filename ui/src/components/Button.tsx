// The one button of the interface: primary, secondary, quiet or danger, with an
// optional leading icon. An icon-only button must carry a label.

import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { Icon, type IconName } from './Icon';

/**
 * How long a button is busy before its spinner shows. Most actions end
 * sooner, and a spinner that only flashes costs a frame for nothing: its
 * animation gets a compositing layer of its own, and without a graphics card
 * the frame that layer first appears in took up to 200 ms. The button is
 * disabled and marked busy at once all the same.
 */
export const SPINNER_DELAY_MS = 300;

/**
 * Whether a button busy as `busy` says shows its spinner yet: once it has
 * been busy for SPINNER_DELAY_MS, from its first render on too (so not
 * useDebounced, which starts from the value it is given).
 */
export function useBusySpinner(busy: boolean): boolean {
  const [lasted, setLasted] = useState(false);
  useEffect(() => {
    if (!busy) {
      setLasted(false);
      return undefined;
    }
    const timer = setTimeout(() => setLasted(true), SPINNER_DELAY_MS);
    return () => clearTimeout(timer);
  }, [busy]);
  return busy && lasted;
}

export type ButtonVariant = 'primary' | 'secondary' | 'quiet' | 'danger';

type NativeButton = Omit<JSX.ButtonHTMLAttributes<HTMLButtonElement>, 'icon' | 'label' | 'type' | 'disabled'>;

interface ButtonProps extends NativeButton {
  variant?: ButtonVariant;
  size?: 'regular' | 'small';
  icon?: IconName;
  /** Required for icon-only buttons: becomes the accessible name and the tooltip. */
  label?: string;
  busy?: boolean;
  type?: 'button' | 'submit' | 'reset';
  disabled?: boolean;
  children?: ComponentChildren;
}

export function Button({
  variant = 'secondary',
  size = 'regular',
  icon,
  label,
  busy = false,
  type = 'button',
  disabled,
  children,
  class: className,
  ...rest
}: ButtonProps): JSX.Element {
  const spinning = useBusySpinner(busy);
  const iconOnly = children === undefined || children === null;
  const classes = ['btn', `btn-${variant}`, size === 'small' ? 'btn-small' : '', iconOnly ? 'btn-icon' : '', className ?? '']
    .filter(Boolean)
    .join(' ');
  return (
    <button
      {...rest}
      type={type}
      class={classes}
      disabled={disabled || busy}
      aria-busy={busy ? 'true' : undefined}
      aria-label={iconOnly ? label : rest['aria-label']}
      title={label ?? (rest.title as string | undefined)}
    >
      {spinning ? <span class="spinner spinner-small" aria-hidden="true" /> : icon ? <Icon name={icon} size={size === 'small' ? 15 : 17} /> : null}
      {iconOnly ? null : <span class="btn-text">{children}</span>}
    </button>
  );
}
