// What came of asking an MCP server something (a test, a refresh), under its
// row or in its editor: waiting, or the outcome with the tools it named.

import type { JSX } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import { Icon } from '../../components';
import { t } from '../../i18n';
import type { McpToolView } from './mcpModel';

export type Outcome = { status: 'running' } | { status: 'ok' | 'failed'; text: string; tools?: McpToolView[] };

export function OutcomeView({ outcome }: { outcome: Outcome | undefined }): JSX.Element | null {
  const shown = useRef<HTMLElement | null>(null);
  // The outcome appears below the form or the row; a long form would hide it.
  useEffect(() => shown.current?.scrollIntoView?.({ block: 'nearest' }), [outcome?.status]);
  if (!outcome) return null;
  if (outcome.status === 'running') {
    return (
      <p ref={(node) => void (shown.current = node)} class="outcome outcome-running" role="status" data-testid="mcp-outcome" data-state="running">
        <span class="spinner spinner-small" aria-hidden="true" />
        <span>{t('mcp.working')}</span>
      </p>
    );
  }
  const ok = outcome.status === 'ok';
  return (
    <div
      ref={(node) => void (shown.current = node)}
      class={`outcome outcome-${outcome.status}`}
      role={ok ? 'status' : 'alert'}
      data-testid="mcp-outcome"
      data-state={outcome.status}
    >
      <Icon name={ok ? 'check' : 'alert'} size={16} />
      <div class="outcome-body">
        <p class="outcome-text selectable">{outcome.text}</p>
        {outcome.tools && outcome.tools.length > 0 ? (
          <p class="outcome-text mcp-outcome-tools selectable">{outcome.tools.map((tool) => tool.name).join(' · ')}</p>
        ) : null}
      </div>
    </div>
  );
}
