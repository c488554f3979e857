// An on/off switch (role "switch") that Space and Enter toggle like a button.

import type { JSX } from 'preact';

interface SwitchProps {
  checked: boolean;
  onChange: (checked: boolean) => void;
  label: string;
  /** Shows the label next to the switch; otherwise it is only the accessible name. */
  showLabel?: boolean;
  disabled?: boolean;
  id?: string;
}

export function Switch({ checked, onChange, label, showLabel = false, disabled, id }: SwitchProps): JSX.Element {
  return (
    <button
      id={id}
      type="button"
      role="switch"
      aria-checked={checked ? 'true' : 'false'}
      aria-label={showLabel ? undefined : label}
      class={checked ? 'switch switch-on' : 'switch'}
      disabled={disabled}
      onClick={() => onChange(!checked)}
    >
      <span class="switch-track" aria-hidden="true">
        <span class="switch-thumb" />
      </span>
      {showLabel ? <span class="switch-label">{label}</span> : null}
    </button>
  );
}
