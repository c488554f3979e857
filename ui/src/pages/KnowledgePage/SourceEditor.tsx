// The editor of one outside knowledge source (or of a new one) in a dialog:
// an HTTP service with its address, dialect, key, headers and filters, or an
// MCP tool chosen from the mirrored ones; how replies use it; its limits and
// its switch. The key is never shown back: an empty key field keeps the
// stored one.

import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { Button, Dialog, FormField, Switch, TextArea, TextInput, toast } from '../../components';
import { t, type MessageKey } from '../../i18n';
import { failureText } from './failure';
import {
  ADAPTERS,
  RETRIEVAL_MODES,
  draftOfSource,
  newSourceDraft,
  sourceInput,
  toolLabel,
  type Adapter,
  type RetrievalMode,
  type SourceDraft,
  type SourceProblem,
  type SourceType,
  type SourceView,
  type ToolOption,
} from './sourceModel';

export const ADAPTER_LABELS: Record<Adapter, MessageKey> = {
  standard: 'knowledge.adapter.standard',
  dify: 'knowledge.adapter.dify',
  fastgpt: 'knowledge.adapter.fastgpt',
};

export const MODE_LABELS: Record<RetrievalMode, MessageKey> = {
  auto: 'knowledge.mode.auto',
  tool_only: 'knowledge.mode.tool_only',
  manual_sync: 'knowledge.mode.manual_sync',
  disabled: 'knowledge.mode.disabled',
};

const MODE_HINTS: Record<RetrievalMode, MessageKey> = {
  auto: 'knowledge.modeHint.auto',
  tool_only: 'knowledge.modeHint.tool_only',
  manual_sync: 'knowledge.modeHint.manual_sync',
  disabled: 'knowledge.modeHint.disabled',
};

const PROBLEMS: Record<SourceProblem, MessageKey> = {
  name: 'knowledge.sourceProblem.name',
  url: 'knowledge.sourceProblem.url',
  urlScheme: 'knowledge.sourceProblem.urlScheme',
  headers: 'knowledge.sourceProblem.headers',
  filters: 'knowledge.sourceProblem.filters',
  tool: 'knowledge.sourceProblem.tool',
  timeout: 'knowledge.sourceProblem.timeout',
  topK: 'knowledge.sourceProblem.topK',
};

interface SourceEditorProps {
  source: SourceView | null;
  tools: ToolOption[];
  onClose: () => void;
  onSaved: () => void;
}

function KeyField({ draft, editing, onKey }: { draft: SourceDraft; editing: boolean; onKey: (key: string) => void }): JSX.Element {
  const [shown, setShown] = useState(false);
  return (
    <FormField label={t('knowledge.sourceApiKey')} hint={editing ? t('knowledge.sourceApiKeyKept') : t('knowledge.sourceApiKeyHint')}>
      {({ id, describedBy }) => (
        <div class="knowledge-key-field">
          <TextInput
            id={id}
            aria-describedby={describedBy}
            type={shown ? 'text' : 'password'}
            autoComplete="off"
            spellcheck={false}
            placeholder={editing ? '••••••••' : ''}
            value={draft.apiKey}
            onValue={onKey}
            data-testid="knowledge-source-key"
          />
          <Button size="small" variant="quiet" aria-pressed={shown ? 'true' : 'false'} onClick={() => setShown(!shown)}>
            {shown ? t('knowledge.keyHide') : t('knowledge.keyShow')}
          </Button>
        </div>
      )}
    </FormField>
  );
}

export function SourceEditor({ source, tools, onClose, onSaved }: SourceEditorProps): JSX.Element {
  const [draft, setDraft] = useState<SourceDraft>(() => (source ? draftOfSource(source) : newSourceDraft()));
  const [problem, setProblem] = useState<SourceProblem | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const update = (change: Partial<SourceDraft>) => {
    setDraft((current) => ({ ...current, ...change }));
    setProblem(null);
    setError(null);
  };
  const problemOf = (...keys: SourceProblem[]) => (problem !== null && keys.includes(problem) ? t(PROBLEMS[problem]) : null);
  // A stored tool that is no longer offered stays choosable, so a save does not drop it.
  const toolChoices = draft.skillId && !tools.some((tool) => tool.skillId === draft.skillId)
    ? [{ skillId: draft.skillId, label: t('knowledge.sourceToolMissing', { id: draft.skillId }) }]
    : [];

  const save = async (event: Event) => {
    event.preventDefault();
    const built = sourceInput(draft);
    if ('problem' in built) {
      setProblem(built.problem);
      return;
    }
    setBusy(true);
    try {
      if (source) await invoke('update_knowledge_source', { id: source.id, input: built.input });
      else await invoke('create_knowledge_source', { input: built.input });
      toast.show(source ? t('knowledge.sourceSaved') : t('knowledge.sourceCreated'), 'success');
      onSaved();
      onClose();
    } catch (reason) {
      setError(failureText(reason));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog
      open
      title={source ? t('knowledge.sourceEditTitle') : t('knowledge.sourceAdd')}
      onClose={onClose}
      width="wide"
      footer={
        <>
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button variant="primary" busy={busy} type="submit" form="knowledge-source-form" data-testid="knowledge-source-save">
            {source ? t('knowledge.save') : t('knowledge.sourceCreate')}
          </Button>
        </>
      }
    >
      <form id="knowledge-source-form" class="knowledge-form" onSubmit={(event) => void save(event)}>
        <div class="knowledge-form-row">
          <FormField label={t('knowledge.sourceName')} error={problemOf('name')}>
            {({ id, describedBy }) => (
              <TextInput
                id={id}
                aria-describedby={describedBy}
                value={draft.name}
                invalid={problem === 'name'}
                onValue={(name) => update({ name })}
                autoFocus
                data-testid="knowledge-source-name"
              />
            )}
          </FormField>
          <div class="field">
            <span class="field-label" id="knowledge-source-type-label">{t('knowledge.sourceType')}</span>
            <div class="segmented" role="radiogroup" aria-labelledby="knowledge-source-type-label">
              {(['http', 'mcp'] as SourceType[]).map((type) => (
                <button
                  key={type}
                  type="button"
                  role="radio"
                  aria-checked={draft.sourceType === type ? 'true' : 'false'}
                  class={draft.sourceType === type ? 'segment segment-on knowledge-segment' : 'segment knowledge-segment'}
                  onClick={() => update({ sourceType: type })}
                  data-testid={`knowledge-source-type-${type}`}
                >
                  {type === 'http' ? t('knowledge.sourceTypeHttp') : t('knowledge.sourceTypeMcp')}
                </button>
              ))}
            </div>
          </div>
        </div>
        <FormField label={t('knowledge.sourceDescription')}>
          {({ id, describedBy }) => (
            <TextInput id={id} aria-describedby={describedBy} value={draft.description} onValue={(description) => update({ description })} />
          )}
        </FormField>
        {draft.sourceType === 'http' ? (
          <>
            <div class="knowledge-form-row">
              <FormField label={t('knowledge.sourceUrl')} error={problemOf('url', 'urlScheme')} hint={t('knowledge.sourceUrlHint')}>
                {({ id, describedBy }) => (
                  <TextInput
                    id={id}
                    type="url"
                    aria-describedby={describedBy}
                    value={draft.url}
                    placeholder="https://"
                    invalid={problem === 'url' || problem === 'urlScheme'}
                    onValue={(url) => update({ url })}
                    data-testid="knowledge-source-url"
                  />
                )}
              </FormField>
              <FormField label={t('knowledge.sourceAdapter')}>
                {({ id, describedBy }) => (
                  <select
                    id={id}
                    class="select"
                    aria-describedby={describedBy}
                    value={draft.adapter}
                    onChange={(event) => update({ adapter: (event.currentTarget as HTMLSelectElement).value as Adapter })}
                    data-testid="knowledge-source-adapter"
                  >
                    {ADAPTERS.map((adapter) => <option key={adapter} value={adapter}>{t(ADAPTER_LABELS[adapter])}</option>)}
                  </select>
                )}
              </FormField>
            </div>
            <KeyField draft={draft} editing={source !== null} onKey={(apiKey) => update({ apiKey })} />
            <div class="knowledge-form-row knowledge-form-row-even">
              <FormField label={t('knowledge.sourceHeaders')} error={problemOf('headers')} hint={t('knowledge.sourceHeadersHint')}>
                {({ id, describedBy }) => (
                  <TextArea
                    id={id}
                    aria-describedby={describedBy}
                    rows={3}
                    class="knowledge-code"
                    spellcheck={false}
                    value={draft.headers}
                    placeholder="X-Workspace: docs"
                    invalid={problem === 'headers'}
                    onValue={(headers) => update({ headers })}
                    data-testid="knowledge-source-headers"
                  />
                )}
              </FormField>
              <FormField label={t('knowledge.sourceFilters')} error={problemOf('filters')} hint={t('knowledge.sourceFiltersHint')}>
                {({ id, describedBy }) => (
                  <TextArea
                    id={id}
                    aria-describedby={describedBy}
                    rows={3}
                    class="knowledge-code"
                    spellcheck={false}
                    value={draft.filters}
                    placeholder='{"tag": "manual"}'
                    invalid={problem === 'filters'}
                    onValue={(filters) => update({ filters })}
                    data-testid="knowledge-source-filters"
                  />
                )}
              </FormField>
            </div>
          </>
        ) : (
          <FormField
            label={t('knowledge.sourceTool')}
            error={problemOf('tool')}
            hint={tools.length === 0 ? t('knowledge.sourceToolsNone') : t('knowledge.sourceToolHint')}
          >
            {({ id, describedBy }) => (
              <select
                id={id}
                class="select knowledge-wide-select"
                aria-describedby={describedBy}
                value={draft.skillId}
                onChange={(event) => update({ skillId: (event.currentTarget as HTMLSelectElement).value })}
                data-testid="knowledge-source-tool"
              >
                <option value="">{t('knowledge.sourceToolPick')}</option>
                {toolChoices.map((choice) => <option key={choice.skillId} value={choice.skillId}>{choice.label}</option>)}
                {tools.map((tool) => (
                  <option key={tool.skillId} value={tool.skillId}>
                    {toolLabel(tool)}
                    {tool.serverEnabled && tool.skillEnabled ? '' : ` (${t('common.disabled')})`}
                  </option>
                ))}
              </select>
            )}
          </FormField>
        )}
        <FormField label={t('knowledge.sourceMode')} hint={t(MODE_HINTS[draft.retrievalMode])}>
          {({ id, describedBy }) => (
            <select
              id={id}
              class="select knowledge-wide-select"
              aria-describedby={describedBy}
              value={draft.retrievalMode}
              onChange={(event) => update({ retrievalMode: (event.currentTarget as HTMLSelectElement).value as RetrievalMode })}
              data-testid="knowledge-source-mode"
            >
              {RETRIEVAL_MODES.map((mode) => <option key={mode} value={mode}>{t(MODE_LABELS[mode])}</option>)}
            </select>
          )}
        </FormField>
        <div class="knowledge-form-row knowledge-form-row-even">
          <FormField label={t('knowledge.sourceTimeout')} error={problemOf('timeout')} hint={t('knowledge.sourceTimeoutHint')}>
            {({ id, describedBy }) => (
              <TextInput
                id={id}
                type="number"
                min={1000}
                max={30000}
                step={500}
                aria-describedby={describedBy}
                value={draft.timeoutMs}
                invalid={problem === 'timeout'}
                onValue={(timeoutMs) => update({ timeoutMs })}
                data-testid="knowledge-source-timeout"
              />
            )}
          </FormField>
          <FormField label={t('knowledge.sourceTopK')} error={problemOf('topK')} hint={t('knowledge.sourceTopKHint')}>
            {({ id, describedBy }) => (
              <TextInput
                id={id}
                type="number"
                min={1}
                max={12}
                aria-describedby={describedBy}
                value={draft.topK}
                invalid={problem === 'topK'}
                onValue={(topK) => update({ topK })}
                data-testid="knowledge-source-topk"
              />
            )}
          </FormField>
        </div>
        <Switch checked={draft.enabled} onChange={(enabled) => update({ enabled })} label={t('knowledge.sourceEnabled')} showLabel />
        {error ? (
          <p class="knowledge-error selectable" role="alert" data-testid="knowledge-source-error">
            {error}
          </p>
        ) : null}
      </form>
    </Dialog>
  );
}
