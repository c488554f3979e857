// The few line icons only the conversation needs (copy, speaker, microphone,
// model), drawn like the shared ones, and a small icon button that carries them.

import type { JSX } from 'preact';
import { useBusySpinner } from '../../components/Button';

const PATHS = {
  copy: 'M9 9h10a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H9a1 1 0 0 1-1-1V10a1 1 0 0 1 1-1ZM5 15H4a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1h10a1 1 0 0 1 1 1v1',
  volume: 'M4 9h4l5-4v14l-5-4H4V9ZM16.5 8.5a5 5 0 0 1 0 7M19 6a8.5 8.5 0 0 1 0 12',
  mic: 'M12 3a3 3 0 0 1 3 3v6a3 3 0 0 1-6 0V6a3 3 0 0 1 3-3ZM5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M8.5 21h7',
  stop: 'M7 7h10v10H7z',
  model: 'M12 3 4 7.5v9L12 21l8-4.5v-9L12 3ZM4 7.5l8 4.5 8-4.5M12 12v9',
} as const;

export type ChatIconName = keyof typeof PATHS;

export function ChatIcon({ name, size = 15 }: { name: ChatIconName; size?: number }): JSX.Element {
  return (
    <svg class="icon" width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.75"
      stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">
      <path d={PATHS[name]} />
    </svg>
  );
}

interface IconButtonProps {
  icon: ChatIconName;
  label: string;
  onClick: () => void;
  busy?: boolean;
  disabled?: boolean;
  pressed?: boolean;
  'data-testid'?: string;
}

export function IconButton({ icon, label, onClick, busy = false, disabled = false, pressed, ...rest }: IconButtonProps): JSX.Element {
  const spinning = useBusySpinner(busy);
  return (
    <button
      type="button"
      class={pressed ? 'btn btn-quiet btn-small btn-icon chat-icon-on' : 'btn btn-quiet btn-small btn-icon'}
      aria-label={label}
      title={label}
      aria-pressed={pressed === undefined ? undefined : pressed ? 'true' : 'false'}
      aria-busy={busy ? 'true' : undefined}
      disabled={disabled || busy}
      onClick={onClick}
      data-testid={rest['data-testid']}
    >
      {spinning ? <span class="spinner spinner-small" aria-hidden="true" /> : <ChatIcon name={icon} />}
    </button>
  );
}
