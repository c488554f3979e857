// Agents: the configured agents with their descriptions.

import type { JSX } from 'preact';
import { Button, CommandView, EmptyState, PageHeader, RecordList } from '../../components';
import { getLanguage, t } from '../../i18n';
import { asRecords, formatTime, num, text } from '../../lib/records';
import { useCommand } from '../../lib/useCommand';
import './AgentsPage.css';

export default function AgentsPage(): JSX.Element {
  const { state, reload } = useCommand<unknown>('list_agents');
  return (
    <div class="agents-page">
      <PageHeader
        description={t('agents.description')}
        actions={<Button icon="refresh" onClick={reload}>{t('common.refresh')}</Button>}
      />
      <CommandView state={state} onRetry={reload}>
        {(data) => {
          const agents = asRecords(data);
          if (agents.length === 0) return <EmptyState icon="agents" title={t('agents.empty')} />;
          return (
            <RecordList
              label={t('nav.agents')}
              rows={agents.map((agent) => ({
                id: text(agent, 'id'),
                title: text(agent, 'name') || t('common.untitled'),
                subtitle: text(agent, 'description') || formatTime(num(agent, 'updatedAt'), getLanguage()),
              }))}
            />
          );
        }}
      </CommandView>
    </div>
  );
}
