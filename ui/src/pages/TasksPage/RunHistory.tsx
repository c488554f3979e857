// The recent runs of one task, newest first: status, when, how long, and
// the reply or the failure text. Reloaded by the page when a run ends.

import type { JSX } from 'preact';
import { Icon } from '../../components';
import { getLanguage, t, type MessageKey } from '../../i18n';
import { MarkdownContent } from '../../lib/markdown/MarkdownContent';
import { formatTime } from '../../lib/records';
import type { TaskRunView } from './taskModel';

export type HistoryState = { status: 'loading' } | { status: 'ready'; runs: TaskRunView[] } | { status: 'failed'; text: string };

export function statusLabel(status: string): string {
  return ['running', 'success', 'failed'].includes(status) ? t(`tasks.status.${status}` as MessageKey) : status;
}

export function statusTone(status: string | null): 'success' | 'danger' | 'accent' | undefined {
  if (status === 'success') return 'success';
  if (status === 'failed') return 'danger';
  if (status === 'running') return 'accent';
  return undefined;
}

function RunRow({ run }: { run: TaskRunView }): JSX.Element {
  const tone = statusTone(run.status);
  const language = getLanguage();
  const failed = run.status === 'failed';
  const body = failed && run.errorMessage ? run.errorMessage : run.outputText;
  return (
    <li class="task-run" data-testid="task-run" data-status={run.status}>
      <div class="task-run-head">
        <span class={tone ? `badge badge-${tone}` : 'badge'}>{statusLabel(run.status)}</span>
        <span class="task-muted">{formatTime(run.startedAt, language)}</span>
        {run.finishedAt !== null ? (
          <span class="task-muted">{t('tasks.duration', { seconds: (run.durationMs / 1000).toFixed(1) })}</span>
        ) : null}
      </div>
      {run.status === 'running' ? null : failed || !body ? (
        <p class={failed ? 'task-run-body form-error selectable' : 'task-run-body task-muted'}>{body || t('tasks.noOutput')}</p>
      ) : (
        // A reply is the agent's Markdown, shown as the chat shows it.
        <MarkdownContent class="task-run-body selectable" source={body} data-testid="task-run-output" />
      )}
    </li>
  );
}

export function RunHistory({ state }: { state: HistoryState }): JSX.Element {
  if (state.status === 'loading') return <p class="task-muted">{t('common.loading')}</p>;
  if (state.status === 'failed') {
    return (
      <p class="form-error selectable" role="alert">
        <Icon name="alert" size={14} /> {state.text}
      </p>
    );
  }
  if (state.runs.length === 0) return <p class="task-muted">{t('tasks.noRuns')}</p>;
  return (
    <ul class="task-runs" data-testid="task-runs">
      {state.runs.map((run) => (
        <RunRow key={run.id} run={run} />
      ))}
    </ul>
  );
}
