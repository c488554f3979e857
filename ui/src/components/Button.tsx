// The one button of the interface: primary, secondary, quiet or danger, with an
// optional leading icon. An icon-only button must carry a label.

import type { ComponentChildren, JSX } from 'preact';
import { Icon, type IconName } from './Icon';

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
      {busy ? <span class="spinner spinner-small" aria-hidden="true" /> : icon ? <Icon name={icon} size={size === 'small' ? 15 : 17} /> : null}
      {iconOnly ? null : <span class="btn-text">{children}</span>}
    </button>
  );
}
