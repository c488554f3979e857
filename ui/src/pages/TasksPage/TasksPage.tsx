// Scheduled tasks: what runs when, and how the last run went.

import type { JSX } from 'preact';
import { Button, CommandView, EmptyState, PageHeader, RecordList } from '../../components';
import { getLanguage, t } from '../../i18n';
import { asRecords, bool, formatTime, num, text } from '../../lib/records';
import { useCommand } from '../../lib/useCommand';
import './TasksPage.css';

export default function TasksPage(): JSX.Element {
  const { state, reload } = useCommand<unknown>('list_tasks');
  const language = getLanguage();
  return (
    <div class="tasks-page">
      <PageHeader
        description={t('tasks.description')}
        actions={<Button icon="refresh" onClick={reload}>{t('common.refresh')}</Button>}
      />
      <CommandView state={state} onRetry={reload}>
        {(data) => {
          const tasks = asRecords(data);
          if (tasks.length === 0) return <EmptyState icon="tasks" title={t('tasks.empty')} />;
          return (
            <RecordList
              label={t('nav.tasks')}
              rows={tasks.map((task) => {
                const next = formatTime(num(task, 'nextRunAt'), language);
                const agent = text(task, 'agentName');
                return {
                  id: text(task, 'id'),
                  title: text(task, 'name') || t('common.untitled'),
                  subtitle: [agent, next ? t('tasks.nextRun', { time: next }) : ''].filter(Boolean).join(' · '),
                  badges: [
                    bool(task, 'enabled')
                      ? { text: t('common.enabled'), tone: 'success' as const }
                      : { text: t('common.disabled') },
                  ],
                };
              })}
            />
          );
        }}
      </CommandView>
    </div>
  );
}
