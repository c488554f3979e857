// The outside knowledge sources.

import type { JSX } from 'preact';
import { CommandView, EmptyState, RecordList } from '../../components';
import { t } from '../../i18n';
import { asRecords, bool, text } from '../../lib/records';
import type { CommandResult } from '../../lib/useCommand';

export function SourcesSection({ sources }: { sources: CommandResult<unknown> }): JSX.Element {
  return (
    <section class="knowledge-section" aria-labelledby="knowledge-sources-title">
      <h2 id="knowledge-sources-title" class="section-title">{t('knowledge.sources')}</h2>
      <CommandView state={sources.state} onRetry={sources.reload} compact>
        {(data) => {
          const rows = asRecords(data);
          if (rows.length === 0) return <EmptyState icon="channels" title={t('knowledge.sourcesEmpty')} />;
          return (
            <RecordList
              label={t('knowledge.sources')}
              rows={rows.map((source) => ({
                id: text(source, 'id'),
                title: text(source, 'name') || t('common.untitled'),
                subtitle: text(source, 'description', 'sourceType'),
                badges: [
                  bool(source, 'enabled')
                    ? { text: t('common.enabled'), tone: 'success' as const }
                    : { text: t('common.disabled') },
                ],
              }))}
            />
          );
        }}
      </CommandView>
    </section>
  );
}
