// The MCP section of the Skills page: the user's servers with their switch,
// a test (which, for a server that is on, also lists its tools as skills),
// enable-and-refresh in one step for a server that is off, the listed tools
// with a refresh, editing and deleting; and the built-in servers that can be
// added. A server runs only while it is asked something, so every action
// here starts it and waits for its answer.

import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { Button, CommandView, ConfirmDialog, EmptyState, Switch, toast } from '../../components';
import { getLanguage, t } from '../../i18n';
import { useCommand } from '../../lib/useCommand';
import { mcpFailureText } from './mcpFailure';
import { McpServerEditor, PERMISSION_LABELS } from './McpServerEditor';
import { OutcomeView, type Outcome } from './McpOutcome';
import { testServer } from './mcpTest';
import {
  commandLine,
  readBuiltins,
  readServer,
  readServers,
  readTestResult,
  readTools,
  type BuiltinServerView,
  type McpServerView,
  type McpToolView,
} from './mcpModel';
import './McpServers.css';

type ToolsState = { status: 'loading' } | { status: 'ready'; tools: McpToolView[] } | { status: 'failed'; text: string };

function ToolsList({ state, onRefresh, refreshing }: { state: ToolsState | undefined; onRefresh: (() => void) | null; refreshing: boolean }): JSX.Element | null {
  if (!state) return null;
  const refresh = onRefresh ? (
    <Button size="small" variant="quiet" icon="refresh" busy={refreshing} onClick={onRefresh} data-testid="mcp-refresh">
      {t('mcp.refreshTools')}
    </Button>
  ) : null;
  if (state.status === 'loading') return <p class="mcp-muted">{t('common.loading')}</p>;
  if (state.status === 'failed') return <p class="form-error selectable">{state.text}</p>;
  if (state.tools.length === 0) {
    return (
      <div class="mcp-tools-empty">
        <p class="mcp-muted">{onRefresh ? t('mcp.noTools') : t('mcp.noToolsOff')}</p>
        {refresh}
      </div>
    );
  }
  return (
    <>
      <ul class="mcp-tools" data-testid="mcp-tools">
        {state.tools.map((tool) => (
          <li key={tool.skillId ?? tool.name} class="mcp-tool">
            <div class="mcp-tool-head">
              <span class="mcp-tool-name selectable">{tool.name}</span>
              {tool.skillName ? <span class="mcp-muted selectable">{t('mcp.toolSkill', { name: tool.skillName })}</span> : null}
              {tool.enabled === null ? null : (
                <span class={tool.enabled ? 'badge badge-success' : 'badge'}>{tool.enabled ? t('common.enabled') : t('common.disabled')}</span>
              )}
            </div>
            {tool.description ? <p class="mcp-tool-description">{tool.description}</p> : null}
          </li>
        ))}
      </ul>
      {refresh}
    </>
  );
}

interface ServerRowProps {
  server: McpServerView;
  outcome: Outcome | undefined;
  tools: ToolsState | undefined;
  busy: boolean;
  onToggle: (enabled: boolean) => void;
  onTest: () => void;
  onRefresh: () => void;
  onEnableRefresh: () => void;
  onTools: () => void;
  onEdit: () => void;
  onDelete: () => void;
}

function ServerRow(props: ServerRowProps): JSX.Element {
  const { server, outcome, tools, busy } = props;
  const running = outcome?.status === 'running';
  return (
    <li class="stack-item" data-server-id={server.id} data-testid="mcp-server-row">
      <div class="stack-item-head">
        <div class="list-main">
          <div class="list-title selectable">
            {server.name || t('common.untitled')}
            <span class="badge mcp-badge">{t(PERMISSION_LABELS[server.permissionLevel] ?? 'mcp.permission.safe')}</span>
            {server.lastStartFailure ? (
              <span class="badge badge-danger mcp-badge" title={server.lastStartFailure} data-testid="mcp-start-failed">
                {t('mcp.startFailed')}
              </span>
            ) : null}
          </div>
          <div class="list-sub mcp-mono selectable">{commandLine(server.command, server.argsJson)}</div>
        </div>
        <Switch
          checked={server.enabled}
          disabled={busy || running}
          label={t('mcp.enabledLabel', { name: server.name })}
          onChange={props.onToggle}
        />
      </div>
      <div class="stack-item-actions">
        <Button size="small" icon="refresh" busy={running} disabled={busy} onClick={props.onTest} data-testid="mcp-test">
          {t('mcp.test')}
        </Button>
        {server.enabled ? null : (
          <Button size="small" icon="play" disabled={busy || running} onClick={props.onEnableRefresh} data-testid="mcp-enable-refresh">
            {t('mcp.enableRefresh')}
          </Button>
        )}
        <Button size="small" variant="quiet" aria-expanded={tools ? 'true' : 'false'} onClick={props.onTools} data-testid="mcp-tools-toggle">
          {tools ? t('mcp.hideTools') : t('mcp.showTools')}
        </Button>
        <span class="stack-item-gap" />
        <Button size="small" disabled={busy || running} onClick={props.onEdit} data-testid="mcp-edit">
          {t('mcp.edit')}
        </Button>
        <Button
          size="small"
          variant="quiet"
          icon="trash"
          label={t('mcp.delete')}
          disabled={busy || running}
          onClick={props.onDelete}
          data-testid="mcp-delete"
        />
      </div>
      <OutcomeView outcome={outcome} />
      <ToolsList state={tools} onRefresh={server.enabled && !busy ? props.onRefresh : null} refreshing={running} />
    </li>
  );
}

interface McpServersProps {
  /** Called when a refresh or a deletion changed the skills that mirror server tools. */
  onSkillsChanged?: () => void;
}

export function McpServers({ onSkillsChanged }: McpServersProps): JSX.Element {
  const servers = useCommand<unknown>('list_mcp_servers');
  // The built-in descriptions follow the interface language.
  const builtins = useCommand<unknown>('list_builtin_mcp_servers', {}, getLanguage());
  const [editing, setEditing] = useState<McpServerView | 'new' | null>(null);
  const [deleting, setDeleting] = useState<McpServerView | null>(null);
  const [busy, setBusy] = useState(false);
  const [outcomes, setOutcomes] = useState<Record<string, Outcome>>({});
  const [tools, setTools] = useState<Record<string, ToolsState>>({});

  const reloadAll = () => {
    servers.reload();
    builtins.reload();
  };
  const setOutcome = (id: string, outcome: Outcome) => setOutcomes((current) => ({ ...current, [id]: outcome }));

  const loadTools = async (id: string) => {
    setTools((current) => ({ ...current, [id]: { status: 'loading' } }));
    try {
      const listed = await invoke<unknown>('list_mcp_server_tools', { id });
      setTools((current) => (id in current ? { ...current, [id]: { status: 'ready', tools: readTools(listed) } } : current));
    } catch (reason) {
      setTools((current) => (id in current ? { ...current, [id]: { status: 'failed', text: mcpFailureText(reason) } } : current));
    }
  };

  const toggleTools = (id: string) => {
    if (id in tools) {
      setTools(({ [id]: _closed, ...rest }) => rest);
      return;
    }
    void loadTools(id);
  };

  const test = async (server: McpServerView) => {
    setOutcome(server.id, { status: 'running' });
    try {
      const result = await testServer(server.id, server.enabled);
      setOutcome(server.id, { status: result.ok ? 'ok' : 'failed', text: result.text, tools: result.tools });
      // The list marks a server whose latest start failed.
      servers.reload();
      if (result.mirrored) {
        if (server.id in tools) setTools((current) => ({ ...current, [server.id]: { status: 'ready', tools: result.tools } }));
        onSkillsChanged?.();
      }
    } catch (reason) {
      setOutcome(server.id, { status: 'failed', text: mcpFailureText(reason) });
    }
  };

  const refreshTools = async (server: McpServerView) => {
    setOutcome(server.id, { status: 'running' });
    try {
      await invoke('refresh_mcp_server_tools', { id: server.id });
      setOutcome(server.id, { status: 'ok', text: t('mcp.toolsRefreshed', { name: server.name }) });
      if (server.id in tools) void loadTools(server.id);
      onSkillsChanged?.();
    } catch (reason) {
      setOutcome(server.id, { status: 'failed', text: mcpFailureText(reason) });
    }
  };

  const enableAndRefresh = async (server: McpServerView) => {
    setOutcome(server.id, { status: 'running' });
    try {
      const answer = await invoke<Record<string, unknown>>('test_enable_refresh_mcp_server', { id: server.id });
      const result = readTestResult(answer?.test);
      setOutcome(server.id, { status: result.ok ? 'ok' : 'failed', text: result.message, tools: result.tools });
      if (result.ok) {
        setTools((current) => ({ ...current, [server.id]: { status: 'ready', tools: readTools(answer?.tools) } }));
        reloadAll();
        onSkillsChanged?.();
      } else {
        servers.reload();
      }
    } catch (reason) {
      setOutcome(server.id, { status: 'failed', text: mcpFailureText(reason) });
    }
  };

  const act = async (work: () => Promise<unknown>, done?: string) => {
    setBusy(true);
    try {
      await work();
      if (done) toast.show(done, 'success');
      reloadAll();
      return true;
    } catch (reason) {
      toast.show(mcpFailureText(reason), 'error');
      return false;
    } finally {
      setBusy(false);
    }
  };

  const toggle = (server: McpServerView, enabled: boolean) =>
    void act(() => invoke('set_mcp_server_enabled', { id: server.id, enabled }));

  const remove = async (server: McpServerView) => {
    if (await act(() => invoke('delete_mcp_server', { id: server.id }), t('mcp.deleted', { name: server.name }))) {
      onSkillsChanged?.();
    }
    setDeleting(null);
  };

  const install = (entry: BuiltinServerView) =>
    void act(async () => {
      const installed = readServer((await invoke<Record<string, unknown>>('ensure_builtin_mcp_server', { key: entry.key })) ?? {});
      toast.show(t('mcp.builtinAdded', { name: installed.name || entry.name }), 'success');
    });

  const row = (server: McpServerView) => (
    <ServerRow
      key={server.id}
      server={server}
      outcome={outcomes[server.id]}
      tools={tools[server.id]}
      busy={busy}
      onToggle={(enabled) => toggle(server, enabled)}
      onTest={() => void test(server)}
      onRefresh={() => void refreshTools(server)}
      onEnableRefresh={() => void enableAndRefresh(server)}
      onTools={() => toggleTools(server.id)}
      onEdit={() => setEditing(server)}
      onDelete={() => setDeleting(server)}
    />
  );

  return (
    <section class="mcp-section" aria-labelledby="mcp-title" data-testid="mcp-servers">
      <div class="mcp-section-head">
        <div>
          <h2 id="mcp-title" class="mcp-title">
            {t('mcp.title')}
          </h2>
          <p class="mcp-muted">{t('mcp.description')}</p>
        </div>
        <div class="mcp-head-actions">
          <Button size="small" icon="refresh" label={t('common.refresh')} onClick={reloadAll} />
          <Button
            size="small"
            variant="primary"
            icon="plus"
            disabled={servers.state.status === 'unavailable'}
            onClick={() => setEditing('new')}
            data-testid="mcp-add"
          >
            {t('mcp.add')}
          </Button>
        </div>
      </div>
      <CommandView state={servers.state} onRetry={servers.reload} compact>
        {(data) => {
          const list = readServers(data);
          if (list.length === 0) return <EmptyState icon="skills" title={t('mcp.empty')} body={t('mcp.emptyBody')} />;
          return (
            <ul class="stack-list card" aria-label={t('mcp.title')} data-testid="mcp-server-list">
              {list.map(row)}
            </ul>
          );
        }}
      </CommandView>

      <h3 class="mcp-subtitle">{t('mcp.builtinTitle')}</h3>
      <CommandView state={builtins.state} onRetry={builtins.reload} compact>
        {(data) => (
          <ul class="stack-list card" aria-label={t('mcp.builtinTitle')} data-testid="mcp-builtin-list">
            {readBuiltins(data).map((entry) =>
              entry.server ? (
                row(entry.server)
              ) : (
                <li key={entry.key} class="stack-item" data-builtin-key={entry.key}>
                  <div class="stack-item-head">
                    <div class="list-main">
                      <div class="list-title">
                        {entry.name}
                        <span class="badge mcp-badge">{t('mcp.builtinBadge')}</span>
                      </div>
                      <div class="list-sub">{entry.description}</div>
                      <div class="list-sub mcp-mono">{commandLine(entry.command, entry.argsJson)}</div>
                    </div>
                    <Button size="small" icon="plus" disabled={busy} onClick={() => install(entry)} data-testid="mcp-builtin-add">
                      {t('mcp.builtinAdd')}
                    </Button>
                  </div>
                </li>
              ),
            )}
          </ul>
        )}
      </CommandView>

      {editing ? (
        <McpServerEditor
          server={editing === 'new' ? null : editing}
          onClose={() => setEditing(null)}
          onSaved={reloadAll}
          onSkillsChanged={() => onSkillsChanged?.()}
        />
      ) : null}
      <ConfirmDialog
        open={deleting !== null}
        title={t('mcp.deleteTitle', { name: deleting?.name ?? '' })}
        message={t('mcp.deleteBody')}
        confirmLabel={t('mcp.delete')}
        danger
        busy={busy}
        onConfirm={() => deleting && void remove(deleting)}
        onCancel={() => setDeleting(null)}
      />
    </section>
  );
}
