// Knowledge: the knowledge bases with their documents, and the outside
// knowledge sources.

import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { Button, PageHeader } from '../../components';
import { getLanguage, t } from '../../i18n';
import { useCommand } from '../../lib/useCommand';
import { BasesPanel } from './BasesPanel';
import { DocumentsPanel } from './DocumentsPanel';
import { documentExtras, KnowledgeTools } from './KnowledgeTools';
import { pickBase, readBases } from './knowledgeModel';
import { SourcesSection } from './SourcesSection';
import { WebImportPanel } from './WebImportPanel';
import './KnowledgePage.css';

export default function KnowledgePage(): JSX.Element {
  // The default base's name follows the interface language: list again when it changes.
  const bases = useCommand<unknown>('list_knowledge_bases', {}, getLanguage());
  const sources = useCommand<unknown>('list_knowledge_sources');
  const [chosen, setChosen] = useState<string | null>(null);
  // Bumped after a web import so the document list is read again.
  const [imports, setImports] = useState(0);
  const baseList = 'data' in bases.state && bases.state.data !== undefined ? readBases(bases.state.data) : [];
  const selectedId = pickBase(baseList, chosen);
  const selected = baseList.find((base) => base.id === selectedId) ?? null;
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
            <DocumentsPanel key={`${selected.id}-${imports}`} base={selected} onChanged={bases.reload} documentExtras={documentExtras} />
            <KnowledgeTools base={selected} onChanged={bases.reload} />
            <WebImportPanel
              base={selected}
              onImported={() => {
                setImports((n) => n + 1);
                bases.reload();
              }}
            />
          </div>
        ) : null}
      </div>
      <SourcesSection sources={sources} />
    </div>
  );
}
