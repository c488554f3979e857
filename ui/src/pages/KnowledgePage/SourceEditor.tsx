// The editor of one outside knowledge source (or of a new one) in a dialog:
// an HTTP service with its address, dialect, key, headers and filters, or an
// MCP tool chosen from the mirrored ones; how replies use it; its limits and
// its switch. The key is never shown back: an empty key field keeps the
// stored one.

import type { JSX } from 'preact';
import { useRef, useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { AreaField, Dialog, EditorFooter, revealField, SecretField, SelectField, Switch, TextField, toast, useGuardedDraft } from '../../components';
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
  return (
    <SecretField
      name="apiKey"
      label={t('knowledge.sourceApiKey')}
      hint={editing ? t('knowledge.sourceApiKeyKept') : t('knowledge.sourceApiKeyHint')}
      showLabel={t('knowledge.keyShow')}
      hideLabel={t('knowledge.keyHide')}
      placeholder={editing ? '••••••••' : ''}
      value={draft.apiKey}
      onValue={onKey}
      data-testid="knowledge-source-key"
    />
  );
}

export function SourceEditor({ source, tools, onClose, onSaved }: SourceEditorProps): JSX.Element {
  const { draft, setDraft, guard, close } = useGuardedDraft<SourceDraft>(() => (source ? draftOfSource(source) : newSourceDraft()), onClose);
  const form = useRef<HTMLFormElement>(null);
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
      requestAnimationFrame(() => revealField(form.current, built.problem === 'urlScheme' ? 'url' : built.problem));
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
      onClose={close}
      width="wide"
      footer={
        <EditorFooter
          onCancel={close}
          saveLabel={source ? t('knowledge.save') : t('knowledge.sourceCreate')}
          busy={busy}
          form="knowledge-source-form"
          testId="knowledge-source-save"
        />
      }
    >
      <form id="knowledge-source-form" class="form-stack" ref={form} onSubmit={(event) => void save(event)}>
        <div class="field-row">
          <TextField
            name="name"
            fieldClass="field-wide"
            label={t('knowledge.sourceName')}
            error={problemOf('name')}
            value={draft.name}
            onValue={(name) => update({ name })}
            autoFocus
            data-testid="knowledge-source-name"
          />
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
        <TextField label={t('knowledge.sourceDescription')} value={draft.description} onValue={(description) => update({ description })} />
        {draft.sourceType === 'http' ? (
          <>
            <div class="field-row">
              <TextField
                name="url"
                fieldClass="field-wide"
                label={t('knowledge.sourceUrl')}
                error={problemOf('url', 'urlScheme')}
                hint={t('knowledge.sourceUrlHint')}
                type="url"
                value={draft.url}
                placeholder="https://"
                onValue={(url) => update({ url })}
                data-testid="knowledge-source-url"
              />
              <SelectField
                label={t('knowledge.sourceAdapter')}
                value={draft.adapter}
                onValue={(adapter) => update({ adapter: adapter as Adapter })}
                options={ADAPTERS.map((adapter) => ({ value: adapter, label: t(ADAPTER_LABELS[adapter]) }))}
                data-testid="knowledge-source-adapter"
              />
            </div>
            <KeyField draft={draft} editing={source !== null} onKey={(apiKey) => update({ apiKey })} />
            <div class="field-row">
              <AreaField
                name="headers"
                label={t('knowledge.sourceHeaders')}
                error={problemOf('headers')}
                hint={t('knowledge.sourceHeadersHint')}
                rows={3}
                class="knowledge-code"
                spellcheck={false}
                value={draft.headers}
                placeholder="X-Workspace: docs"
                onValue={(headers) => update({ headers })}
                data-testid="knowledge-source-headers"
              />
              <AreaField
                name="filters"
                label={t('knowledge.sourceFilters')}
                error={problemOf('filters')}
                hint={t('knowledge.sourceFiltersHint')}
                rows={3}
                class="knowledge-code"
                spellcheck={false}
                value={draft.filters}
                placeholder='{"tag": "manual"}'
                onValue={(filters) => update({ filters })}
                data-testid="knowledge-source-filters"
              />
            </div>
          </>
        ) : (
          <SelectField
            name="tool"
            label={t('knowledge.sourceTool')}
            error={problemOf('tool')}
            hint={tools.length === 0 ? t('knowledge.sourceToolsNone') : t('knowledge.sourceToolHint')}
            value={draft.skillId}
            onValue={(skillId) => update({ skillId })}
            options={[
              { value: '', label: t('knowledge.sourceToolPick') },
              ...toolChoices.map((choice) => ({ value: choice.skillId, label: choice.label })),
              ...tools.map((tool) => ({
                value: tool.skillId,
                label: `${toolLabel(tool)}${tool.serverEnabled && tool.skillEnabled ? '' : ` (${t('common.disabled')})`}`,
              })),
            ]}
            data-testid="knowledge-source-tool"
          />
        )}
        <SelectField
          label={t('knowledge.sourceMode')}
          hint={t(MODE_HINTS[draft.retrievalMode])}
          value={draft.retrievalMode}
          onValue={(retrievalMode) => update({ retrievalMode: retrievalMode as RetrievalMode })}
          options={RETRIEVAL_MODES.map((mode) => ({ value: mode, label: t(MODE_LABELS[mode]) }))}
          data-testid="knowledge-source-mode"
        />
        <div class="field-row">
          <TextField
            name="timeout"
            label={t('knowledge.sourceTimeout')}
            error={problemOf('timeout')}
            hint={t('knowledge.sourceTimeoutHint')}
            type="number"
            min={1000}
            max={30000}
            step={500}
            value={draft.timeoutMs}
            onValue={(timeoutMs) => update({ timeoutMs })}
            data-testid="knowledge-source-timeout"
          />
          <TextField
            name="topK"
            label={t('knowledge.sourceTopK')}
            error={problemOf('topK')}
            hint={t('knowledge.sourceTopKHint')}
            type="number"
            min={1}
            max={12}
            value={draft.topK}
            onValue={(topK) => update({ topK })}
            data-testid="knowledge-source-topk"
          />
        </div>
        <Switch checked={draft.enabled} onChange={(enabled) => update({ enabled })} label={t('knowledge.sourceEnabled')} showLabel />
        {error ? (
          <p class="form-error selectable" role="alert" data-testid="knowledge-source-error">
            {error}
          </p>
        ) : null}
      </form>
      {guard.dialog}
    </Dialog>
  );
}
