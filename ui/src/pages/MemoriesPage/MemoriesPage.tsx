// Memories: each agent keeps one memory document; pick an agent to read it.

import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { Button, CommandView, EmptyState, PageHeader } from '../../components';
import { t } from '../../i18n';
import { asRecords, text } from '../../lib/records';
import { useAgentList } from '../../lib/agentNames';
import { useCommand } from '../../lib/useCommand';
import { MemoryDocumentView } from './MemoryDocumentView';
import './MemoriesPage.css';

function MemoryDocument({ agentId }: { agentId: string }): JSX.Element {
  const { state, reload } = useCommand<unknown>('get_agent_memory', { agentId }, agentId);
  return (
    <CommandView state={state} onRetry={reload}>
      {(data) => {
        const doc = typeof data === 'string' ? data : '';
        if (doc.trim() === '') return <EmptyState icon="memories" title={t('memories.emptyDocument')} body={t('memories.emptyDocumentHint')} />;
        return <MemoryDocumentView doc={doc} />;
      }}
    </CommandView>
  );
}

export default function MemoriesPage(): JSX.Element {
  const agents = useAgentList();
  const [selected, setSelected] = useState<string | null>(null);
  return (
    <div class="memories-page">
      <PageHeader
        description={t('memories.description')}
        actions={<Button icon="refresh" onClick={agents.reload}>{t('common.refresh')}</Button>}
      />
      <CommandView state={agents.state} onRetry={agents.reload}>
        {(data) => {
          const list = asRecords(data);
          if (list.length === 0) return <EmptyState icon="agents" title={t('agents.empty')} />;
          const current = selected && list.some((a) => text(a, 'id') === selected) ? selected : text(list[0], 'id');
          return (
            <div class="memories-layout">
              <ul class="memories-agents card" role="listbox" aria-label={t('nav.agents')}>
                {list.map((agent) => {
                  const id = text(agent, 'id');
                  return (
                    <li key={id}>
                      <button
                        type="button"
                        role="option"
                        aria-selected={id === current ? 'true' : 'false'}
                        class={id === current ? 'memories-agent memories-agent-on' : 'memories-agent'}
                        onClick={() => setSelected(id)}
                      >
                        {text(agent, 'name') || t('common.untitled')}
                      </button>
                    </li>
                  );
                })}
              </ul>
              <div class="memories-doc card">{current ? <MemoryDocument key={current} agentId={current} /> : null}</div>
            </div>
          );
        }}
      </CommandView>
    </div>
  );
}
