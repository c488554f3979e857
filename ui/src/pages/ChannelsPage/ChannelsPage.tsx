// Channels: the outside messaging channels that the agents answer.

import type { JSX } from 'preact';
import { Button, CommandView, EmptyState, PageHeader, RecordList } from '../../components';
import { t } from '../../i18n';
import { asRecords, bool, text } from '../../lib/records';
import { useCommand } from '../../lib/useCommand';
import './ChannelsPage.css';

export default function ChannelsPage(): JSX.Element {
  const { state, reload } = useCommand<unknown>('list_channels');
  return (
    <div class="channels-page">
      <PageHeader
        description={t('channels.description')}
        actions={<Button icon="refresh" onClick={reload}>{t('common.refresh')}</Button>}
      />
      <CommandView state={state} onRetry={reload}>
        {(data) => {
          const channels = asRecords(data);
          if (channels.length === 0) return <EmptyState icon="channels" title={t('channels.empty')} />;
          return (
            <RecordList
              label={t('nav.channels')}
              rows={channels.map((channel) => ({
                id: text(channel, 'id'),
                title: text(channel, 'name') || t('common.untitled'),
                subtitle: text(channel, 'channelType', 'type'),
                badges: [
                  bool(channel, 'enabled')
                    ? { text: t('common.enabled'), tone: 'success' as const }
                    : { text: t('common.disabled') },
                ],
              }))}
            />
          );
        }}
      </CommandView>
    </div>
  );
}
