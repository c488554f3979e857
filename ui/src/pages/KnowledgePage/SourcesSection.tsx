// The outside knowledge sources: each with what it is and how replies use
// it, its switch, a test that asks it once and shows what it answered, and
// its editing and deletion. Which agents use a source is chosen on the
// Agents page.

import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { Button, CommandView, ConfirmDialog, EmptyState, Icon, Switch, TextInput, toast } from '../../components';
import { t } from '../../i18n';
import { useCommand } from '../../lib/useCommand';
import { failureText } from './failure';
import { scoreText } from './itemModel';
import { originText } from './ItemsSection';
import { ADAPTER_LABELS, MODE_LABELS, SourceEditor } from './SourceEditor';
import {
  RETRIEVAL_MODES,
  parseConfig,
  readSources,
  readTestResult,
  readToolOptions,
  sourceAdapter,
  sourceSkillId,
  sourceUrl,
  toggleInput,
  toolLabel,
  type RetrievalMode,
  type SourceTestView,
  type SourceView,
  type ToolOption,
} from './sourceModel';
import { showHidden } from '../../lib/visibleText';

type TestState = { status: 'running' } | { status: 'done'; result: SourceTestView } | { status: 'failed'; text: string };

function describe(source: SourceView, tools: ToolOption[]): string {
  const config = parseConfig(source.configJson);
  if (source.sourceType === 'mcp') {
    const skillId = sourceSkillId(config);
    const tool = tools.find((option) => option.skillId === skillId);
    return tool ? t('knowledge.sourceToolIs', { tool: toolLabel(tool) }) : t('knowledge.sourceToolMissing', { id: skillId || '—' });
  }
  return `${t(ADAPTER_LABELS[sourceAdapter(config)])} · ${sourceUrl(config) || '—'}`;
}

function modeText(mode: string): string {
  return (RETRIEVAL_MODES as readonly string[]).includes(mode) ? t(MODE_LABELS[mode as RetrievalMode]) : mode;
}

function TestResult({ state }: { state: TestState }): JSX.Element {
  if (state.status === 'running') {
    return (
      <p class="knowledge-progress" role="status" data-testid="knowledge-source-test" data-state="running">
        <span class="spinner spinner-small" aria-hidden="true" />
        {t('knowledge.sourceTesting')}
      </p>
    );
  }
  const ok = state.status === 'done' && state.result.ok;
  // The program's success line is fixed English; the count is said in the interface language.
  const message = ok ? t('knowledge.sourceTestOk', { count: state.result.resultCount }) : state.status === 'done' ? state.result.message : state.text;
  const samples = state.status === 'done' ? state.result.samples : [];
  return (
    <div class={ok ? 'knowledge-test knowledge-test-ok' : 'knowledge-test knowledge-test-failed'} role={ok ? 'status' : 'alert'} data-testid="knowledge-source-test" data-state={ok ? 'ok' : 'failed'}>
      <p class="knowledge-test-message">
        <Icon name={ok ? 'check' : 'alert'} size={16} />
        <span class="selectable">{message}</span>
      </p>
      {samples.length > 0 ? (
        <ol class="knowledge-hits" aria-label={t('knowledge.sourceHits')}>
          {samples.map((item, index) => (
            <li key={`${index}-${item.id}`} class="knowledge-hit" data-testid="knowledge-source-hit">
              <div class="knowledge-hit-head">
                <span class="list-title selectable">{showHidden(item.title) || t('common.untitled')}</span>
                {item.score !== null ? <span class="badge">{t('knowledge.hitScore', { score: scoreText(item.score) })}</span> : null}
              </div>
              <p class="knowledge-chunk-text knowledge-chunk-folded selectable">{item.content}</p>
              <p class="list-sub selectable">{[originText(item.provider), item.sourceUrl || item.source].filter(Boolean).join(' · ')}</p>
            </li>
          ))}
        </ol>
      ) : null}
    </div>
  );
}

interface RowProps {
  source: SourceView;
  tools: ToolOption[];
  busy: boolean;
  onToggle: (enabled: boolean) => void;
  onEdit: () => void;
  onDelete: () => void;
}

function SourceRow({ source, tools, busy, onToggle, onEdit, onDelete }: RowProps): JSX.Element {
  const [test, setTest] = useState<TestState | null>(null);
  const [query, setQuery] = useState('');
  const canTest = source.sourceType !== 'mcp';

  const run = async () => {
    setTest({ status: 'running' });
    try {
      const answer = await invoke<unknown>('test_knowledge_source', { id: source.id, query: query.trim() === '' ? null : query });
      setTest({ status: 'done', result: readTestResult(answer) });
    } catch (reason) {
      setTest({ status: 'failed', text: failureText(reason) });
    }
  };

  return (
    <li class="knowledge-source" data-testid="knowledge-source" data-source-id={source.id}>
      <div class="stack-item-head knowledge-row-head">
        <div class="list-main">
          <div class="list-title selectable">
            {showHidden(source.name) || t('common.untitled')}
            <span class="badge">{source.sourceType === 'mcp' ? t('knowledge.sourceTypeMcp') : t('knowledge.sourceTypeHttp')}</span>
            <span class={source.retrievalMode === 'auto' ? 'badge badge-accent' : 'badge'}>{modeText(source.retrievalMode)}</span>
          </div>
          <div class="list-sub selectable">{describe(source, tools)}</div>
          {source.description ? <div class="list-sub selectable">{source.description}</div> : null}
        </div>
        <Switch checked={source.enabled} disabled={busy} onChange={onToggle} label={t('knowledge.sourceEnabled')} showLabel />
        <div class="knowledge-document-actions">
          {canTest ? (
            <Button size="small" variant="quiet" busy={test?.status === 'running'} onClick={() => void run()} data-testid="knowledge-source-test-run">
              {t('knowledge.sourceTest')}
            </Button>
          ) : null}
          <Button size="small" variant="quiet" disabled={busy} onClick={onEdit} data-testid="knowledge-source-edit">
            {t('knowledge.sourceEdit')}
          </Button>
          <Button size="small" variant="quiet" icon="trash" label={t('knowledge.sourceDelete')} disabled={busy} onClick={onDelete} data-testid="knowledge-source-delete" />
        </div>
      </div>
      {test ? (
        <div class="knowledge-source-test">
          <form
            class="knowledge-test-query"
            onSubmit={(event) => {
              event.preventDefault();
              void run();
            }}
          >
            <TextInput
              value={query}
              onValue={setQuery}
              placeholder={t('knowledge.sourceTestQueryPlaceholder')}
              aria-label={t('knowledge.sourceTestQuery')}
              data-testid="knowledge-source-test-query"
            />
            <Button size="small" type="submit" disabled={test.status === 'running'}>{t('knowledge.sourceTestAgain')}</Button>
            <Button size="small" variant="quiet" icon="close" label={t('common.close')} onClick={() => setTest(null)} />
          </form>
          <TestResult state={test} />
        </div>
      ) : null}
    </li>
  );
}

export function SourcesSection(): JSX.Element {
  const sources = useCommand<unknown>('list_knowledge_sources');
  const toolsCommand = useCommand<unknown>('list_mcp_knowledge_tool_options');
  const tools = toolsCommand.state.status === 'ready' ? readToolOptions(toolsCommand.state.data) : [];
  const [editing, setEditing] = useState<SourceView | 'new' | null>(null);
  const [deleting, setDeleting] = useState<SourceView | null>(null);
  const [busy, setBusy] = useState(false);

  const act = async (work: () => Promise<unknown>, done: string | null) => {
    setBusy(true);
    try {
      await work();
      if (done) toast.show(done, 'success');
      sources.reload();
    } catch (reason) {
      toast.show(failureText(reason), 'error');
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="knowledge-section" aria-labelledby="knowledge-sources-title" data-testid="knowledge-sources">
      <div class="knowledge-section-head">
        <div>
          <h2 id="knowledge-sources-title" class="section-title">{t('knowledge.sources')}</h2>
          <p class="knowledge-muted">{t('knowledge.sourcesHint')}</p>
        </div>
        <Button
          size="small"
          variant="primary"
          icon="plus"
          disabled={sources.state.status === 'unavailable'}
          onClick={() => setEditing('new')}
          data-testid="knowledge-source-add"
        >
          {t('knowledge.sourceAdd')}
        </Button>
      </div>
      <CommandView state={sources.state} onRetry={sources.reload} compact>
        {(data) => {
          const rows = readSources(data);
          if (rows.length === 0) return <EmptyState icon="channels" title={t('knowledge.sourcesEmpty')} body={t('knowledge.sourcesEmptyHint')} />;
          return (
            <ul class="list card" aria-label={t('knowledge.sources')} data-testid="knowledge-source-list">
              {rows.map((source) => (
                <SourceRow
                  key={source.id}
                  source={source}
                  tools={tools}
                  busy={busy}
                  onToggle={(enabled) => void act(() => invoke('update_knowledge_source', { id: source.id, input: toggleInput(source, enabled) }), null)}
                  onEdit={() => setEditing(source)}
                  onDelete={() => setDeleting(source)}
                />
              ))}
            </ul>
          );
        }}
      </CommandView>
      {editing !== null ? (
        <SourceEditor source={editing === 'new' ? null : editing} tools={tools} onClose={() => setEditing(null)} onSaved={sources.reload} />
      ) : null}
      <ConfirmDialog
        open={deleting !== null}
        title={t('knowledge.sourceDeleteTitle')}
        message={t('knowledge.sourceDeleteBody', { name: deleting?.name ?? '' })}
        confirmLabel={t('knowledge.sourceDelete')}
        danger
        busy={busy}
        onConfirm={() => {
          const source = deleting;
          if (!source) return;
          void act(() => invoke('delete_knowledge_source', { id: source.id }), t('knowledge.sourceDeleted')).then(() => setDeleting(null));
        }}
        onCancel={() => setDeleting(null)}
      />
    </section>
  );
}
