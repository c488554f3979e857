// Agents: the configured agents on the left (most recently changed first,
// default agents in the interface language), the chosen one's editor on the
// right, and a new agent from the list's head.

import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { Button, CommandView, EmptyState, LoadingState, NotAvailableState, useDiscardGuard } from '../../components';
import type { PageProps } from '../../frame/routes';
import { getLanguage, t } from '../../i18n';
import { shownData, useCommand } from '../../lib/useCommand';
import { AgentEditor } from './AgentEditor';
import { pickAgent, readAgents, readProviders, type AgentView } from './agentModel';
import { readKnowledgeTools, readLinkableSources, toolRows } from './knowledgeLinks';
import './AgentsPage.css';

const NEW = 'new';

function AgentList({ agents, current, onPick }: { agents: AgentView[]; current: string | null; onPick: (id: string) => void }): JSX.Element {
  if (agents.length === 0) return <EmptyState icon="agents" title={t('agents.empty')} />;
  return (
    <ul class="split-list" data-testid="agents-list">
      {agents.map((agent) => (
        <li key={agent.id}>
          <button
            type="button"
            class={agent.id === current ? 'split-item split-item-on' : 'split-item'}
            aria-current={agent.id === current ? 'true' : undefined}
            data-agent-id={agent.id}
            onClick={() => onPick(agent.id)}
          >
            <span class="split-item-title">{agent.name || t('common.untitled')}</span>
            {agent.description ? <span class="split-item-sub">{agent.description}</span> : null}
          </button>
        </li>
      ))}
    </ul>
  );
}

export default function AgentsPage({ navigate }: PageProps): JSX.Element {
  // Default agents are shown in the interface language: list again when it changes.
  const agentsCommand = useCommand<unknown>('list_agents', {}, getLanguage());
  const providersCommand = useCommand<unknown>('list_model_providers');
  const basesCommand = useCommand<unknown>('list_knowledge_bases');
  const sourcesCommand = useCommand<unknown>('list_knowledge_sources');
  const toolsCommand = useCommand<unknown>('list_mcp_knowledge_tool_options');
  const [chosen, setChosen] = useState<string | null>(null);
  // Whether the open editor holds edits that are not saved; a pick of another agent asks first.
  const [editorDirty, setEditorDirty] = useState(false);
  const guard = useDiscardGuard(editorDirty);

  const state = agentsCommand.state;
  const listData = shownData(state);
  const agents = readAgents(listData ?? []);
  // After a save the list is read again; until the answer that holds the
  // saved agent arrives, the old list must not replace the choice with its
  // first agent (the next edit would go into that one).
  const [awaiting, setAwaiting] = useState<{ id: string; staleList: unknown } | null>(null);
  const listIsStale = state.status === 'loading' || (state.status === 'ready' && listData === awaiting?.staleList);
  const stillAwaiting = awaiting !== null && listIsStale && !agents.some((agent) => agent.id === awaiting.id);
  const current = chosen === NEW ? NEW : stillAwaiting ? chosen : pickAgent(chosen, agents);
  const open = agents.find((agent) => agent.id === current) ?? null;
  const pick = (id: string) => {
    if (id === current) return;
    guard.confirmThen(() => {
      setEditorDirty(false);
      setChosen(id);
    });
  };
  const providers = readProviders(shownData(providersCommand.state) ?? []);
  const sources = readLinkableSources(shownData(sourcesCommand.state) ?? []);
  // Without the tool list (no MCP server yet, or it failed) the MCP sources still show.
  const tools = readKnowledgeTools(shownData(toolsCommand.state) ?? []);
  const rows = toolRows(tools, sources);

  useEffect(() => {
    if (awaiting !== null && !stillAwaiting) setAwaiting(null);
    // A pick made after this render (before the effect ran) is kept.
    if (state.status === 'ready' && !stillAwaiting && current !== chosen) setChosen((latest) => (latest === chosen ? current : latest));
  });

  const afterChange = (id: string | null) => {
    setEditorDirty(false);
    setChosen(id);
    setAwaiting(id === null ? null : { id, staleList: listData });
    agentsCommand.reload();
    // A save may have made a source for a chosen tool.
    sourcesCommand.reload();
  };

  return (
    <div class="agents-page split-page page-fill">
      <aside class="split-side" aria-label={t('nav.agents')}>
        <div class="split-side-head">
          <span class="section-title">{t('nav.agents')}</span>
          <Button
            size="small"
            variant="quiet"
            icon="plus"
            label={t('agents.new')}
            disabled={state.status === 'unavailable'}
            onClick={() => pick(NEW)}
            data-testid="agents-new"
          />
        </div>
        {state.status === 'unavailable' ? null : (
          <CommandView state={state} onRetry={agentsCommand.reload}>
            {() => <AgentList agents={agents} current={current} onPick={pick} />}
          </CommandView>
        )}
      </aside>
      <div class="agents-main">
        {state.status === 'unavailable' ? (
          <NotAvailableState command={state.command} />
        ) : stillAwaiting ? (
          <LoadingState />
        ) : current === NEW || open ? (
          <AgentEditor
            // A fresh editor per agent (and per saved version) so no draft leaks between them.
            key={open ? `${open.id}:${open.updatedAt}:${getLanguage()}` : NEW}
            agent={open}
            providers={providers}
            bases={basesCommand.state}
            sourcesState={sourcesCommand.state}
            sources={sources}
            toolRows={rows}
            agentCount={agents.length}
            onSaved={(id) => afterChange(id)}
            onDeleted={() => afterChange(null)}
            onOpenSettings={() => navigate('settings')}
            onOpenKnowledge={() => navigate('knowledge', ['sources'])}
            onDirty={setEditorDirty}
          />
        ) : (
          <EmptyState icon="agents" title={t('agents.pick')} body={t('agents.description')} />
        )}
      </div>
      {guard.dialog}
    </div>
  );
}
