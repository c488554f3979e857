// The agent editor's choice of outside knowledge: the HTTP sources it asks,
// and the MCP tools it may call to look things up.

import type { JSX } from 'preact';
import { NotAvailableState } from '../../components';
import { t, type MessageKey } from '../../i18n';
import type { CommandState } from '../../lib/useCommand';
import type { LinkableSource, LinkChoice, ToolRow } from './knowledgeLinks';

const MODE_LABELS: Record<string, MessageKey> = {
  auto: 'knowledge.mode.auto',
  tool_only: 'knowledge.mode.tool_only',
  manual_sync: 'knowledge.mode.manual_sync',
  disabled: 'knowledge.mode.disabled',
};

function Check({ checked, onChange, title, notes, testId }: {
  checked: boolean;
  onChange: (on: boolean) => void;
  title: string;
  notes: string[];
  testId: string;
}): JSX.Element {
  return (
    <li>
      <label class="agents-base" data-testid={testId}>
        <input type="checkbox" checked={checked} onChange={(event) => onChange((event.currentTarget as HTMLInputElement).checked)} />
        <span>{title}</span>
        {notes.map((note) => <span key={note} class="badge">{note}</span>)}
      </label>
    </li>
  );
}

function toggled(list: readonly string[], id: string, on: boolean): string[] {
  return on ? [...list.filter((other) => other !== id), id] : list.filter((other) => other !== id);
}

interface KnowledgeLinksProps {
  state: CommandState<unknown>;
  sources: LinkableSource[];
  rows: ToolRow[];
  choice: LinkChoice | null;
  onChoice: (choice: LinkChoice) => void;
  onOpenKnowledge: () => void;
}

export function KnowledgeLinks({ state, sources, rows, choice, onChoice, onOpenKnowledge }: KnowledgeLinksProps): JSX.Element {
  const services = sources.filter((source) => source.sourceType !== 'mcp');
  let serviceBody: JSX.Element;
  let toolBody: JSX.Element;
  if (state.status === 'unavailable') {
    serviceBody = <NotAvailableState command={state.command} compact />;
    toolBody = serviceBody;
  } else if (state.status !== 'ready' || choice === null) {
    serviceBody = <p class="agents-muted">{state.status === 'error' ? state.text : t('common.loading')}</p>;
    toolBody = serviceBody;
  } else {
    serviceBody = services.length === 0 ? (
      <p class="agents-muted">
        {t('agents.noSources')}{' '}
        <button type="button" class="agents-link" onClick={onOpenKnowledge}>{t('agents.openSources')}</button>
      </p>
    ) : (
      <ul class="agents-bases card" data-testid="agents-sources">
        {services.map((source) => (
          <Check
            key={source.id}
            testId="agents-source"
            checked={choice.sourceIds.includes(source.id)}
            onChange={(on) => onChoice({ ...choice, sourceIds: toggled(choice.sourceIds, source.id, on) })}
            title={source.name}
            notes={[
              MODE_LABELS[source.retrievalMode] ? t(MODE_LABELS[source.retrievalMode]) : source.retrievalMode,
              ...(source.enabled ? [] : [t('common.disabled')]),
            ]}
          />
        ))}
      </ul>
    );
    toolBody = rows.length === 0 ? (
      <p class="agents-muted">{t('agents.noKnowledgeTools')}</p>
    ) : (
      <ul class="agents-bases card" data-testid="agents-knowledge-tools">
        {rows.map((row) => {
          const tool = row.tool;
          const title = tool ? (tool.serverName ? `${tool.serverName} · ${tool.toolName}` : tool.toolName) : row.sources[0]?.name ?? row.key;
          const notes = tool
            ? tool.serverEnabled && tool.skillEnabled ? [] : [t('common.disabled')]
            : [t('agents.toolGone')];
          return (
            <Check
              key={row.key}
              testId="agents-knowledge-tool"
              checked={choice.toolKeys.includes(row.key)}
              onChange={(on) => onChoice({ ...choice, toolKeys: toggled(choice.toolKeys, row.key, on) })}
              title={title}
              notes={notes}
            />
          );
        })}
      </ul>
    );
  }
  return (
    <>
      <fieldset class="agents-fieldset">
        <legend class="field-label">{t('agents.sources')}</legend>
        <p class="field-message">{t('agents.sourcesHint')}</p>
        {serviceBody}
      </fieldset>
      <fieldset class="agents-fieldset">
        <legend class="field-label">{t('agents.knowledgeTools')}</legend>
        <p class="field-message">{t('agents.knowledgeToolsHint')}</p>
        {toolBody}
      </fieldset>
    </>
  );
}
