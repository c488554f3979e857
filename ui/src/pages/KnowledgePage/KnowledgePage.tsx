// Knowledge, in four parts that the address names: the knowledge bases with
// their documents and chunks (and import from the web), the typed knowledge
// items, the outside knowledge sources, and export.

import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { Button, PageHeader } from '../../components';
import type { PageProps } from '../../frame/routes';
import { getLanguage, t, type MessageKey } from '../../i18n';
import { shownData, useCommand } from '../../lib/useCommand';
import { BasesPanel } from './BasesPanel';
import { DocumentsPanel } from './DocumentsPanel';
import { ExportSection } from './ExportSection';
import { IndexProgressNote } from './IndexProgressNote';
import { ItemsSection } from './ItemsSection';
import { KNOWLEDGE_VIEWS, knowledgeView, pickBase, readBases, type KnowledgeView } from './knowledgeModel';
import { SourcesSection } from './SourcesSection';
import { WebImportPanel } from './WebImportPanel';
import './KnowledgePage.css';

const VIEW_LABELS: Record<KnowledgeView, MessageKey> = {
  documents: 'knowledge.view.documents',
  items: 'knowledge.view.items',
  sources: 'knowledge.view.sources',
  export: 'knowledge.view.export',
};

export default function KnowledgePage({ route, navigate }: PageProps): JSX.Element {
  const view = knowledgeView(route.rest[0]);
  // The default base's name follows the interface language: list again when it changes.
  const bases = useCommand<unknown>('list_knowledge_bases', {}, getLanguage());
  const [chosen, setChosen] = useState<string | null>(null);
  // Bumped after a web import or a refresh so the document list is read again.
  const [generation, setGeneration] = useState(0);
  const baseList = readBases(shownData(bases.state) ?? []);
  const selectedId = pickBase(baseList, chosen);
  const selected = baseList.find((base) => base.id === selectedId) ?? null;
  const reload = () => {
    bases.reload();
    setGeneration((n) => n + 1);
  };
  return (
    <div class="knowledge-page">
      <PageHeader
        description={t('knowledge.description')}
        actions={<Button icon="refresh" onClick={reload}>{t('common.refresh')}</Button>}
      />
      <IndexProgressNote />
      <div class="segmented knowledge-views" role="tablist" aria-label={t('nav.knowledge')}>
        {KNOWLEDGE_VIEWS.map((id) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={view === id ? 'true' : 'false'}
            class={view === id ? 'segment segment-on knowledge-segment' : 'segment knowledge-segment'}
            onClick={() => navigate('knowledge', id === 'documents' ? [] : [id])}
            data-testid={`knowledge-view-${id}`}
          >
            {t(VIEW_LABELS[id])}
          </button>
        ))}
      </div>
      <div role="tabpanel" key={`${view}-${generation}`}>
        {view === 'documents' ? (
          <div class="knowledge-store">
            <BasesPanel
              state={bases.state}
              bases={baseList}
              selected={selectedId}
              onSelect={setChosen}
              onChanged={bases.reload}
              onRetry={bases.reload}
            />
            {selected ? (
              <div class="knowledge-base-content">
                {/* The import form comes first, so it stays where it is however many documents follow. */}
                <WebImportPanel
                  base={selected}
                  onImported={() => {
                    setGeneration((n) => n + 1);
                    bases.reload();
                  }}
                />
                <DocumentsPanel key={selected.id} base={selected} onChanged={bases.reload} />
              </div>
            ) : null}
          </div>
        ) : null}
        {view === 'items' ? <ItemsSection onChanged={bases.reload} /> : null}
        {view === 'sources' ? <SourcesSection /> : null}
        {view === 'export' ? <ExportSection bases={baseList} initialBaseId={selectedId} /> : null}
      </div>
    </div>
  );
}
