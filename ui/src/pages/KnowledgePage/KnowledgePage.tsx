// Knowledge: the knowledge bases and the outside knowledge sources.

import type { JSX } from 'preact';
import { Button, CommandView, EmptyState, PageHeader, RecordList } from '../../components';
import { t } from '../../i18n';
import { asRecords, bool, text } from '../../lib/records';
import { useCommand } from '../../lib/useCommand';
import './KnowledgePage.css';

export default function KnowledgePage(): JSX.Element {
  const bases = useCommand<unknown>('list_knowledge_bases');
  const sources = useCommand<unknown>('list_knowledge_sources');
  const reload = () => {
    bases.reload();
    sources.reload();
  };
  return (
    <div class="knowledge-page">
      <PageHeader
        description={t('knowledge.description')}
        actions={<Button icon="refresh" onClick={reload}>{t('common.refresh')}</Button>}
      />
      <section class="knowledge-section" aria-labelledby="knowledge-bases-title">
        <h2 id="knowledge-bases-title" class="section-title">{t('knowledge.bases')}</h2>
        <CommandView state={bases.state} onRetry={bases.reload} compact>
          {(data) => {
            const rows = asRecords(data);
            if (rows.length === 0) return <EmptyState icon="knowledge" title={t('knowledge.basesEmpty')} />;
            return (
              <RecordList
                label={t('knowledge.bases')}
                rows={rows.map((base) => ({
                  id: text(base, 'id'),
                  title: text(base, 'name') || t('common.untitled'),
                  subtitle: text(base, 'description'),
                }))}
              />
            );
          }}
        </CommandView>
      </section>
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
    </div>
  );
}
