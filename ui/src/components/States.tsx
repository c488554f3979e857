// The states a page shows instead of its content: loading, empty, failed, and
// not available yet (the feature's program side is not built). The compact
// forms fit inside a section of a page that has several.

import type { ComponentChildren, JSX } from 'preact';
import { t } from '../i18n';
import { Button } from './Button';
import { Icon, type IconName } from './Icon';

export function LoadingState({ label, compact }: { label?: string; compact?: boolean }): JSX.Element {
  return (
    <div class={compact ? 'state state-loading state-compact' : 'state state-loading'} role="status" aria-live="polite">
      <span class="spinner" aria-hidden="true" />
      <span class="state-text">{label ?? t('common.loading')}</span>
    </div>
  );
}

interface EmptyStateProps {
  icon?: IconName;
  title: string;
  body?: string;
  action?: ComponentChildren;
}

export function EmptyState({ icon = 'info', title, body, action }: EmptyStateProps): JSX.Element {
  return (
    <div class="state">
      <span class="state-icon" aria-hidden="true">
        <Icon name={icon} size={28} />
      </span>
      <p class="state-title">{title}</p>
      {body ? <p class="state-text">{body}</p> : null}
      {action ? <div class="state-action">{action}</div> : null}
    </div>
  );
}

export function ErrorState({ text, onRetry, compact }: { text: string; onRetry?: () => void; compact?: boolean }): JSX.Element {
  return (
    <div class={compact ? 'state state-error state-compact' : 'state state-error'} role="alert">
      <span class="state-icon" aria-hidden="true">
        <Icon name="alert" size={28} />
      </span>
      <p class="state-title">{t('common.errorTitle')}</p>
      <p class="state-text state-detail">{text}</p>
      {onRetry ? (
        <div class="state-action">
          <Button icon="refresh" onClick={onRetry}>
            {t('common.retry')}
          </Button>
        </div>
      ) : null}
    </div>
  );
}

export function NotAvailableState({ command, compact }: { command?: string; compact?: boolean }): JSX.Element {
  return (
    <div class={compact ? 'state state-unavailable state-compact' : 'state state-unavailable'} role="status">
      <span class="state-icon" aria-hidden="true">
        <Icon name="clock" size={28} />
      </span>
      <p class="state-title">{t('common.notAvailableTitle')}</p>
      <p class="state-text">{t('common.notAvailableBody')}</p>
      {command ? <p class="state-code">{command}</p> : null}
    </div>
  );
}
