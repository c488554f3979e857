// The line under the Skills header that follows an install or a rescan:
// a spinner while it runs, then what was added, or the program's error text.

import type { JSX } from 'preact';
import { Button, Icon } from '../../components';
import { t, type MessageKey } from '../../i18n';
import type { Activity } from './skillModel';

const RUNNING: Record<string, MessageKey> = {
  folder: 'skills.progress.folder',
  zip: 'skills.progress.zip',
  url: 'skills.progress.url',
  refresh: 'skills.progress.refresh',
};

const FAILED: Record<string, MessageKey> = {
  folder: 'skills.failed.folder',
  zip: 'skills.failed.zip',
  url: 'skills.failed.url',
  refresh: 'skills.failed.refresh',
};

function doneText(activity: Extract<Activity, { status: 'done' }>): string {
  if (activity.kind === 'refresh') return t('skills.refreshed');
  if (activity.added.length === 0) return t('skills.installedNothingNew');
  return t('skills.installed', { names: activity.added.join(', ') });
}

export function ActivityLine({ activity, onDismiss }: { activity: Activity; onDismiss: () => void }): JSX.Element | null {
  if (activity.status === 'idle') return null;
  if (activity.status === 'running') {
    return (
      <p class="outcome outcome-running skills-activity" role="status" data-testid="skills-activity" data-state="running">
        <span class="spinner spinner-small" aria-hidden="true" />
        <span class="selectable">{t(RUNNING[activity.kind], { url: activity.url ?? '' })}</span>
      </p>
    );
  }
  const ok = activity.status === 'done';
  return (
    <div
      class={`outcome outcome-${ok ? 'ok' : 'failed'} skills-activity`}
      role={ok ? 'status' : 'alert'}
      data-testid="skills-activity"
      data-state={activity.status}
    >
      <Icon name={ok ? 'check' : 'alert'} size={16} />
      <div class="outcome-body">
        {ok ? (
          <p class="selectable">{doneText(activity)}</p>
        ) : (
          <>
            <p class="outcome-title">{t(FAILED[activity.kind])}</p>
            <p class="outcome-text selectable">{activity.text}</p>
          </>
        )}
      </div>
      <Button variant="quiet" size="small" icon="close" label={t('common.dismiss')} onClick={onDismiss} />
    </div>
  );
}
