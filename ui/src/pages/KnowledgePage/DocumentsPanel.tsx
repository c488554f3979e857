// The documents of the chosen knowledge base: importing a file (the command
// opens the file dialog and answers once the chosen file is extracted,
// chunked and stored; "importing" shows from the moment a file was chosen),
// each document's kind and status (and where its reading stopped short), its
// retrieval switch, its chunks (opened under its row), its archived file
// (shown in the file manager or saved elsewhere) and its deletion.

import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { invoke, listen } from '../../bridge';
import { Button, CommandView, ConfirmDialog, EmptyState, Switch, toast } from '../../components';
import { getLanguage, t } from '../../i18n';
import { formatNumber, formatTime } from '../../lib/records';
import { shownData, useCommand } from '../../lib/useCommand';
import { DocumentChunks } from './DocumentChunks';
import { failureText } from './failure';
import {
  canSwitchRetrieval,
  documentLabel,
  fileKind,
  importStartedBase,
  readDocumentAnswer,
  readDocuments,
  type BaseView,
  type DocumentCut,
  type DocumentView,
} from './knowledgeModel';
import { showHidden } from '../../lib/visibleText';

interface DocumentsPanelProps {
  base: BaseView;
  /** Called after anything that changes the base's counts. */
  onChanged: () => void;
}

const KIND_LABELS = {
  manual: 'knowledge.kind.manual',
  web: 'knowledge.kind.web',
  pdf: 'knowledge.kind.pdf',
  word: 'knowledge.kind.word',
  slides: 'knowledge.kind.slides',
  sheet: 'knowledge.kind.sheet',
  markdown: 'knowledge.kind.markdown',
  text: 'knowledge.kind.text',
} as const;

/** The document's kind in words; an unknown file type shows as written. */
function kindText(fileType: string): string {
  const kind = fileKind(fileType);
  return kind === 'other' ? fileType.toUpperCase() : t(KIND_LABELS[kind]);
}

const CUT_REASONS = {
  pages: 'knowledge.cutReason.pages',
  characters: 'knowledge.cutReason.characters',
  time: 'knowledge.cutReason.time',
  memory: 'knowledge.cutReason.memory',
  other: 'knowledge.cutReason.other',
} as const;

/** The numbers of a cut reading as the texts take them. */
function cutParams(cut: DocumentCut): Record<string, string> {
  const language = getLanguage();
  return {
    read: formatNumber(cut.pagesRead, language),
    total: formatNumber(cut.pageCount, language),
    reason: t(CUT_REASONS[cut.reason]),
  };
}

function details(document: DocumentView): string {
  const parts = [
    kindText(document.fileType),
    document.fileName !== document.title ? showHidden(document.fileName) : '',
    t('knowledge.documentChunks', { chunks: document.chunkCount }),
    formatTime(document.updatedAt, getLanguage()),
  ];
  return parts.filter(Boolean).join(' · ');
}

interface RowProps {
  document: DocumentView;
  busy: boolean;
  onRetrieval: (enabled: boolean) => void;
  onOpenFolder: () => void;
  onCopy: () => void;
  onDelete: () => void;
  onChunksChanged: () => void;
}

function DocumentRow({ document, busy, onRetrieval, onOpenFolder, onCopy, onDelete, onChunksChanged }: RowProps): JSX.Element {
  const label = showHidden(documentLabel(document)) || t('common.untitled');
  const [open, setOpen] = useState(false);
  const cutNote = document.cut ? t('knowledge.cutPages', cutParams(document.cut)) : '';
  // Typed items keep their text, not a file: there is nothing to show or copy.
  const hasFile = fileKind(document.fileType) !== 'manual';
  return (
    <li class="knowledge-document" data-document-id={document.id} data-testid="knowledge-document">
      <div class="stack-item-head knowledge-row-head">
        <div class="list-main">
          <div class="list-title selectable">
            {label}
            {document.status === 'empty' ? (
              <span class="badge badge-warning" title={document.error}>
                {t('knowledge.statusEmpty')}
              </span>
            ) : null}
            {cutNote ? (
              <span class="badge badge-warning" title={cutNote} data-testid="knowledge-document-cut">
                {t('chat.attachCut')}
              </span>
            ) : null}
          </div>
          <div class="list-sub selectable">{details(document)}</div>
          {document.status === 'empty' && document.error ? <p class="knowledge-document-error">{document.error}</p> : null}
          {cutNote ? (
            <p class="knowledge-document-error" data-testid="knowledge-document-cut-note">
              {cutNote}
            </p>
          ) : null}
        </div>
        <span class="knowledge-retrieval" title={t('knowledge.retrievalLabel', { title: label })}>
          <Switch
            checked={document.retrievalEnabled}
            disabled={busy || !canSwitchRetrieval(document)}
            onChange={onRetrieval}
            label={t('knowledge.retrievalSwitch')}
            showLabel
          />
        </span>
        <div class="knowledge-document-actions">
          <Button
            size="small"
            variant={open ? 'secondary' : 'quiet'}
            aria-expanded={open ? 'true' : 'false'}
            disabled={document.chunkCount === 0 && !open}
            onClick={() => setOpen(!open)}
            data-testid="knowledge-document-open"
          >
            {open ? t('knowledge.chunksHide') : t('knowledge.chunksShow')}
          </Button>
          {hasFile ? (
            <>
              <Button size="small" variant="quiet" icon="folder" label={t('knowledge.openFolder')} onClick={onOpenFolder} />
              <Button size="small" variant="quiet" label={t('knowledge.copyOut')} onClick={onCopy} data-testid="knowledge-document-copy">
                {t('knowledge.copyOutShort')}
              </Button>
            </>
          ) : null}
          <Button
            size="small"
            variant="quiet"
            icon="trash"
            label={t('knowledge.documentDelete')}
            disabled={busy}
            onClick={onDelete}
            data-testid="knowledge-document-delete"
          />
        </div>
      </div>
      {open ? <DocumentChunks document={document} onChanged={onChunksChanged} /> : null}
    </li>
  );
}

export function DocumentsPanel({ base, onChanged }: DocumentsPanelProps): JSX.Element {
  const { state, reload } = useCommand<unknown>('list_knowledge_documents', { knowledgeBaseId: base.id }, base.id);
  // "choosing" while the file dialog is open, "importing" once the program
  // says a file was chosen, until the command answers.
  const [importPhase, setImportPhase] = useState<'idle' | 'choosing' | 'importing'>('idle');
  const [busy, setBusy] = useState(false);
  const [deleting, setDeleting] = useState<DocumentView | null>(null);
  const documents = readDocuments(shownData(state) ?? []);

  const changed = () => {
    reload();
    onChanged();
  };

  useEffect(
    () =>
      listen('knowledge_import_started', (payload) => {
        if (importStartedBase(payload) !== base.id) return;
        setImportPhase((phase) => (phase === 'choosing' ? 'importing' : phase));
      }),
    [base.id],
  );

  const importFile = async () => {
    setImportPhase('choosing');
    try {
      const document = readDocumentAnswer(await invoke<unknown>('import_knowledge_document', { knowledgeBaseId: base.id }));
      if (!document) return;  // the dialog was closed
      const title = documentLabel(document);
      if (document.status === 'empty') toast.show(t('knowledge.importedEmpty', { title }), 'info');
      else if (document.cut) toast.show(t('knowledge.importedCut', { title, ...cutParams(document.cut) }), 'info');
      else toast.show(t('knowledge.imported', { title, chunks: document.chunkCount }), 'success');
      changed();
    } catch (reason) {
      toast.show(failureText(reason), 'error');
    } finally {
      setImportPhase('idle');
    }
  };

  const act = async (work: () => Promise<unknown>, after: (answer: unknown) => void) => {
    setBusy(true);
    try {
      after(await work());
    } catch (reason) {
      toast.show(failureText(reason), 'error');
    } finally {
      setBusy(false);
    }
  };

  const setRetrieval = (document: DocumentView, enabled: boolean) =>
    void act(() => invoke('set_knowledge_document_retrieval_enabled', { id: document.id, enabled }), reload);

  const openFolder = (document: DocumentView) =>
    void act(() => invoke('open_knowledge_document_source', { id: document.id }), () => undefined);

  const copyOut = (document: DocumentView) =>
    void act(
      () => invoke('copy_knowledge_document_source_to_directory', { id: document.id }),
      (path) => typeof path === 'string' && toast.show(t('knowledge.copied', { path }), 'success'),
    );

  const remove = async (document: DocumentView) => {
    await act(() => invoke('delete_knowledge_document', { id: document.id }), () => {
      toast.show(t('knowledge.documentDeleted'), 'success');
      changed();
    });
    setDeleting(null);
  };

  return (
    <section class="knowledge-documents" aria-labelledby="knowledge-documents-title">
      <div class="knowledge-section-head">
        <h2 id="knowledge-documents-title" class="section-title">
          {t('knowledge.documentsOf', { name: base.name || t('common.untitled') })}
        </h2>
        <Button
          size="small"
          variant="primary"
          icon="plus"
          busy={importPhase === 'importing'}
          disabled={state.status === 'unavailable' || importPhase === 'choosing'}
          onClick={() => void importFile()}
          data-testid="knowledge-import"
        >
          {t('knowledge.import')}
        </Button>
      </div>
      {importPhase === 'importing' ? (
        <p class="knowledge-progress" role="status" aria-live="polite" data-testid="knowledge-import-progress">
          <span class="spinner spinner-small" aria-hidden="true" />
          {t('knowledge.importing')}
        </p>
      ) : null}
      <CommandView state={state} onRetry={reload} compact>
        {() =>
          documents.length === 0 ? (
            <EmptyState icon="knowledge" title={t('knowledge.documentsEmpty')} body={t('knowledge.documentsEmptyHint')} />
          ) : (
            <ul class="list card" aria-label={t('knowledge.documents')} data-testid="knowledge-document-list">
              {documents.map((document) => (
                <DocumentRow
                  key={document.id}
                  document={document}
                  busy={busy}
                  onRetrieval={(enabled) => setRetrieval(document, enabled)}
                  onOpenFolder={() => openFolder(document)}
                  onCopy={() => copyOut(document)}
                  onDelete={() => setDeleting(document)}
                  onChunksChanged={changed}
                />
              ))}
            </ul>
          )
        }
      </CommandView>
      <ConfirmDialog
        open={deleting !== null}
        title={t('knowledge.documentDeleteTitle')}
        message={t('knowledge.documentDeleteBody', { title: deleting ? documentLabel(deleting) : '' })}
        confirmLabel={t('knowledge.documentDelete')}
        danger
        busy={busy}
        onConfirm={() => deleting && void remove(deleting)}
        onCancel={() => setDeleting(null)}
      />
    </section>
  );
}
