// Export: what to take (every base, one base, or chosen documents of a base),
// the formats, what to include, whether to pack a ZIP file, and where to put
// it; then where it went and how many files it holds. The program writes the
// whole export before it answers, so the page says it is working meanwhile.

import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { Button, CommandView, Icon, SelectField, Switch, toast } from '../../components';
import { t, type MessageKey } from '../../i18n';
import { asRecords, text } from '../../lib/records';
import { useCommand } from '../../lib/useCommand';
import {
  EXPORT_FORMATS,
  exportFileCount,
  exportInput,
  exportProblem,
  isInside,
  newExportForm,
  readExportResult,
  withFormat,
  type ExportForm,
  type ExportFormat,
  type ExportProblem,
  type ExportResultView,
  type ExportScope,
} from './exportModel';
import { failureText } from './failure';
import { documentLabel, readDocuments, type BaseView } from './knowledgeModel';

const FORMAT_LABELS: Record<ExportFormat, [MessageKey, MessageKey]> = {
  markdown: ['knowledge.format.markdown', 'knowledge.formatHint.markdown'],
  json: ['knowledge.format.json', 'knowledge.formatHint.json'],
  jsonl: ['knowledge.format.jsonl', 'knowledge.formatHint.jsonl'],
  txt: ['knowledge.format.txt', 'knowledge.formatHint.txt'],
};

const SCOPES: Array<[ExportScope, MessageKey]> = [
  ['all', 'knowledge.exportScope.all'],
  ['base', 'knowledge.exportScope.base'],
  ['selection', 'knowledge.exportScope.selection'],
];

const PROBLEMS: Record<ExportProblem, MessageKey> = {
  format: 'knowledge.exportProblem.format',
  base: 'knowledge.exportProblem.base',
  documents: 'knowledge.exportProblem.documents',
};

function DocumentChoice({ baseId, chosen, onChosen }: { baseId: string; chosen: string[]; onChosen: (ids: string[]) => void }): JSX.Element {
  const { state, reload } = useCommand<unknown>('list_knowledge_documents', { knowledgeBaseId: baseId }, baseId);
  return (
    <CommandView state={state} onRetry={reload} compact>
      {(data) => {
        const documents = readDocuments(data).filter((document) => document.chunkCount > 0);
        if (documents.length === 0) return <p class="knowledge-muted">{t('knowledge.exportNoDocuments')}</p>;
        return (
          <ul class="knowledge-checks card" aria-label={t('knowledge.exportDocuments')} data-testid="knowledge-export-documents">
            {documents.map((document) => (
              <li key={document.id}>
                <label class="knowledge-check">
                  <input
                    type="checkbox"
                    checked={chosen.includes(document.id)}
                    onChange={(event) => {
                      const on = (event.currentTarget as HTMLInputElement).checked;
                      onChosen(on ? [...chosen, document.id] : chosen.filter((id) => id !== document.id));
                    }}
                  />
                  <span>{documentLabel(document) || t('common.untitled')}</span>
                  <span class="knowledge-muted">{t('knowledge.documentChunks', { chunks: document.chunkCount })}</span>
                </label>
              </li>
            ))}
          </ul>
        );
      }}
    </CommandView>
  );
}

function ResultCard({ result, formats, knowledgeDir }: { result: ExportResultView; formats: ExportFormat[]; knowledgeDir: string }): JSX.Element {
  const files = exportFileCount(result, formats);
  const inKnowledgeFolder = isInside(result.openedPath, knowledgeDir);
  const openFolder = async () => {
    try {
      await invoke('open_data_location', { kind: 'knowledge' });
    } catch (reason) {
      toast.show(failureText(reason), 'error');
    }
  };
  const copyPath = async () => {
    try {
      await navigator.clipboard.writeText(result.openedPath);
      toast.show(t('knowledge.exportPathCopied'), 'success');
    } catch {
      toast.show(t('knowledge.exportPathNotCopied'), 'error');
    }
  };
  return (
    <div class="knowledge-test knowledge-test-ok" role="status" data-testid="knowledge-export-result">
      <p class="knowledge-test-message">
        <Icon name="check" size={16} />
        <span>{result.zip ? t('knowledge.exportDoneZip', { files }) : t('knowledge.exportDoneFolder', { files })}</span>
      </p>
      <p class="knowledge-export-path selectable" data-testid="knowledge-export-path">{result.path}</p>
      <p class="list-sub">
        {t('knowledge.exportCounts', {
          bases: result.baseCount,
          documents: result.documentCount,
          chunks: result.chunkCount,
          sources: result.sourceFileCount,
        })}
      </p>
      <div class="knowledge-export-actions">
        {inKnowledgeFolder ? (
          <Button size="small" icon="folder" onClick={() => void openFolder()} data-testid="knowledge-export-open">
            {t('knowledge.exportOpenKnowledge')}
          </Button>
        ) : null}
        <Button size="small" variant="quiet" onClick={() => void copyPath()}>
          {t('knowledge.exportCopyPath')}
        </Button>
      </div>
    </div>
  );
}

export function ExportSection({ bases, initialBaseId }: { bases: BaseView[]; initialBaseId: string | null }): JSX.Element {
  const [draft, setForm] = useState<ExportForm>(() => newExportForm(initialBaseId ?? ''));
  // The bases may arrive after the form: a base that is not (or no longer) listed gives way to the first.
  const listed = (current: ExportForm): ExportForm =>
    bases.some((base) => base.id === current.baseId) ? current : { ...current, baseId: bases[0]?.id ?? '', documentIds: [] };
  const form = listed(draft);
  const [touched, setTouched] = useState(false);
  const [running, setRunning] = useState(false);
  const [picking, setPicking] = useState(false);
  const [result, setResult] = useState<{ view: ExportResultView; formats: ExportFormat[] } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const locations = useCommand<unknown>('get_data_locations');
  const knowledgeDir = locations.state.status === 'ready'
    ? text(asRecords(locations.state.data).find((entry) => entry.kind === 'knowledge') ?? {}, 'path')
    : '';
  const problem = exportProblem(form);
  const update = (change: Partial<ExportForm>) => {
    setForm((current) => ({ ...listed(current), ...change }));
    setError(null);
  };

  const pickFolder = async () => {
    setPicking(true);
    try {
      const chosen = await invoke<unknown>('select_knowledge_export_directory');
      if (typeof chosen === 'string') update({ outputDir: chosen });
    } catch (reason) {
      toast.show(failureText(reason), 'error');
    } finally {
      setPicking(false);
    }
  };

  const run = async () => {
    setTouched(true);
    if (problem) return;
    setRunning(true);
    setResult(null);
    setError(null);
    try {
      const answer = await invoke<unknown>('export_knowledge', { input: exportInput(form) });
      const view = readExportResult(answer, form.zip);
      if (view) setResult({ view, formats: [...form.formats] });
    } catch (reason) {
      setError(failureText(reason));
    } finally {
      setRunning(false);
    }
  };

  const problemText = touched && problem ? t(PROBLEMS[problem]) : null;
  return (
    <section class="knowledge-section knowledge-export" aria-labelledby="knowledge-export-title" data-testid="knowledge-export">
      <div class="knowledge-section-head">
        <div>
          <h2 id="knowledge-export-title" class="section-title">{t('knowledge.export')}</h2>
          <p class="knowledge-muted">{t('knowledge.exportHint')}</p>
        </div>
      </div>
      <div class="card knowledge-export-form">
        <fieldset class="knowledge-fieldset">
          <legend class="field-label">{t('knowledge.exportScope')}</legend>
          <div class="knowledge-radios">
            {SCOPES.map(([scope, label]) => (
              <label key={scope} class="knowledge-check">
                <input
                  type="radio"
                  name="knowledge-export-scope"
                  checked={form.scope === scope}
                  onChange={() => update({ scope })}
                  data-testid={`knowledge-export-scope-${scope}`}
                />
                {t(label)}
              </label>
            ))}
          </div>
          {form.scope !== 'all' ? (
            <SelectField
              label={t('knowledge.exportBase')}
              fieldClass="knowledge-export-base"
              value={form.baseId}
              onValue={(baseId) => update({ baseId, documentIds: [] })}
              options={bases.map((base) => ({ value: base.id, label: base.name || t('common.untitled') }))}
              data-testid="knowledge-export-base"
            />
          ) : null}
          {form.scope === 'selection' && form.baseId ? (
            <DocumentChoice baseId={form.baseId} chosen={form.documentIds} onChosen={(documentIds) => update({ documentIds })} />
          ) : null}
        </fieldset>
        <fieldset class="knowledge-fieldset">
          <legend class="field-label">{t('knowledge.exportFormats')}</legend>
          <ul class="knowledge-formats">
            {EXPORT_FORMATS.map((format) => {
              const [label, hint] = FORMAT_LABELS[format];
              return (
                <li key={format}>
                  <label class="knowledge-check">
                    <input
                      type="checkbox"
                      checked={form.formats.includes(format)}
                      onChange={(event) => update({ formats: withFormat(form.formats, format, (event.currentTarget as HTMLInputElement).checked) })}
                      data-testid={`knowledge-export-format-${format}`}
                    />
                    <span>
                      <span class="knowledge-check-title">{t(label)}</span>
                      <span class="knowledge-muted">{t(hint)}</span>
                    </span>
                  </label>
                </li>
              );
            })}
          </ul>
        </fieldset>
        <fieldset class="knowledge-fieldset">
          <legend class="field-label">{t('knowledge.exportOptions')}</legend>
          <div class="knowledge-switches">
            <Switch checked={form.includeMetadata} onChange={(includeMetadata) => update({ includeMetadata })} label={t('knowledge.exportMetadata')} showLabel />
            <Switch checked={form.includeDisabledChunks} onChange={(includeDisabledChunks) => update({ includeDisabledChunks })} label={t('knowledge.exportDisabled')} showLabel />
            <Switch checked={form.includeSourceFiles} onChange={(includeSourceFiles) => update({ includeSourceFiles })} label={t('knowledge.exportSources')} showLabel />
            <Switch
              checked={form.includeSourceFiles && form.includeExternalSourceFiles}
              disabled={!form.includeSourceFiles}
              onChange={(includeExternalSourceFiles) => update({ includeExternalSourceFiles })}
              label={t('knowledge.exportExternal')}
              showLabel
            />
            <span data-testid="knowledge-export-zip">
              <Switch checked={form.zip} onChange={(zip) => update({ zip })} label={t('knowledge.exportZip')} showLabel />
            </span>
          </div>
        </fieldset>
        <div class="field">
          <span class="field-label">{t('knowledge.exportFolder')}</span>
          <div class="knowledge-folder">
            <span class="knowledge-folder-path selectable" data-testid="knowledge-export-folder">
              {form.outputDir ?? t('knowledge.exportFolderDefault')}
            </span>
            <Button size="small" icon="folder" busy={picking} disabled={running} onClick={() => void pickFolder()} data-testid="knowledge-export-pick">
              {t('knowledge.exportFolderPick')}
            </Button>
            {form.outputDir !== null ? (
              <Button size="small" variant="quiet" disabled={running} onClick={() => update({ outputDir: null })}>
                {t('knowledge.exportFolderReset')}
              </Button>
            ) : null}
          </div>
        </div>
        {problemText ? <p class="form-error" role="alert">{problemText}</p> : null}
        <div class="knowledge-section-head">
          {running ? (
            <p class="knowledge-progress" role="status" aria-live="polite" data-testid="knowledge-export-progress">
              <span class="spinner spinner-small" aria-hidden="true" />
              {t('knowledge.exporting')}
            </p>
          ) : <span />}
          <Button variant="primary" busy={running} disabled={picking} onClick={() => void run()} data-testid="knowledge-export-run">
            {t('knowledge.exportRun')}
          </Button>
        </div>
      </div>
      {error ? <p class="form-error selectable" role="alert" data-testid="knowledge-export-error">{error}</p> : null}
      {result ? <ResultCard result={result.view} formats={result.formats} knowledgeDir={knowledgeDir} /> : null}
    </section>
  );
}
