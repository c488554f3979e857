// Channels: the outside messaging channels that the agents answer. One card
// per channel type: add or edit it, switch it on, test its connection, look
// at its recent messages with their statuses (kept live by the program's
// channel events) and try it with a simulated message. The webhook addresses
// that platforms call are shown alongside.

import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { errorText, invoke, listen } from '../../bridge';
import {
  Button,
  CommandView,
  ConfirmDialog,
  AreaField,
  Dialog,
  PageHeader,
  StatusBadge,
  statusLabel,
  Switch,
  TextField,
  toast,
} from '../../components';
import { getLanguage, t } from '../../i18n';
import { formatTime, text, type JsonRecord } from '../../lib/records';
import { skillName } from '../../lib/skillText';
import { shownData, useCommand } from '../../lib/useCommand';
import { readAgents, type AgentView } from '../AgentsPage/agentModel';
import { ChannelEditor, fieldProblemText, TYPE_LABELS } from './ChannelEditor';
import {
  CHANNEL_TYPES,
  eventChannelId,
  fieldOfSaveError,
  readChannels,
  readMessages,
  readProcessResult,
  readTestResult,
  simulateInput,
  webhookServerState,
  wechatLoginOf,
  type ChannelMessageView,
  type ChannelType,
  type ChannelView,
} from './channelModel';
import { answeringAgent, channelTools, readToolSkills, type ToolSkill } from './channelTools';
import './ChannelsPage.css';

/** A channel error in the user's words when it names a field, else as the program wrote it. */
function channelErrorText(reason: unknown): string {
  const raw = errorText(reason);
  const named = fieldOfSaveError(raw);
  return named ? fieldProblemText(named) : raw;
}

function MessageLog({ channelId, version }: { channelId: string; version: number }): JSX.Element {
  const { state, reload } = useCommand<unknown>('list_channel_messages', { channelId }, `${channelId}:${version}`);
  return (
    <CommandView state={state} onRetry={reload}>
      {(data) => {
        const messages = readMessages(data);
        if (messages.length === 0) return <p class="channel-muted">{t('channels.noMessages')}</p>;
        return (
          <ul class="channel-messages" data-testid="channel-messages">
            {messages.map((message: ChannelMessageView) => (
              <li key={message.id} class={`channel-message channel-message-${message.direction}`} data-status={message.status}>
                <div class="channel-message-head">
                  <span class="channel-message-sender selectable">
                    {message.direction === 'inbound' ? message.senderName || message.senderId || t('channels.unknownSender') : message.senderName}
                  </span>
                  <StatusBadge status={message.status} />
                  <span class="channel-muted">{formatTime(message.createdAt, getLanguage())}</span>
                </div>
                {message.content ? <p class="channel-message-text selectable">{message.content}</p> : null}
                {message.error ? <p class="channel-message-error selectable">{message.error}</p> : null}
              </li>
            ))}
          </ul>
        );
      }}
    </CommandView>
  );
}

function SimulateDialog({ channel, onClose }: { channel: ChannelView; onClose: () => void }): JSX.Element {
  const [fields, setFields] = useState({ conversationId: 'simulated', senderName: '', content: '', group: false, mentioned: false });
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<{ ok: boolean; text: string } | null>(null);
  const send = async () => {
    setBusy(true);
    setOutcome(null);
    try {
      const result = readProcessResult(await invoke('simulate_channel_message', { input: simulateInput(channel.id, fields) }));
      const reply = result.replyContent || result.reason;
      setOutcome({ ok: result.status === 'success', text: reply ? `${statusLabel(result.status)}: ${reply}` : statusLabel(result.status) });
    } catch (reason) {
      setOutcome({ ok: false, text: errorText(reason) });
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      open
      title={t('channels.simulateTitle', { name: channel.name })}
      onClose={onClose}
      footer={
        <>
          <Button variant="secondary" onClick={onClose}>
            {t('common.close')}
          </Button>
          <Button variant="primary" busy={busy} disabled={fields.content.trim() === ''} onClick={() => void send()} data-testid="channel-simulate-send">
            {t('channels.simulateSend')}
          </Button>
        </>
      }
    >
      <div class="form-stack channel-editor">
        <TextField label={t('channels.simulateConversation')} value={fields.conversationId} onValue={(v) => setFields({ ...fields, conversationId: v })} />
        <TextField label={t('channels.simulateSender')} value={fields.senderName} onValue={(v) => setFields({ ...fields, senderName: v })} />
        <AreaField
          label={t('channels.simulateContent')}
          value={fields.content}
          onValue={(v) => setFields({ ...fields, content: v })}
          data-testid="channel-simulate-content"
        />
        <label class="channel-check">
          <input type="checkbox" checked={fields.group} onChange={(e) => setFields({ ...fields, group: (e.currentTarget as HTMLInputElement).checked })} />
          <span>{t('channels.simulateGroup')}</span>
        </label>
        <label class="channel-check">
          <input
            type="checkbox"
            checked={fields.mentioned}
            onChange={(e) => setFields({ ...fields, mentioned: (e.currentTarget as HTMLInputElement).checked })}
          />
          <span>{t('channels.simulateMentioned')}</span>
        </label>
        {outcome ? (
          <p class={outcome.ok ? 'outcome outcome-ok selectable' : 'outcome outcome-failed selectable'} role="status" data-testid="channel-simulate-outcome">
            {outcome.text}
          </p>
        ) : null}
      </div>
    </Dialog>
  );
}

/**
 * The SaleSmartly address ends in the channel's webhook secret, which the
 * page otherwise shows masked: the full address is asked for only when the
 * user wants to copy it, and hidden again on request.
 */
function SalesmartlyReceiver({ url }: { url: string }): JSX.Element {
  const [full, setFull] = useState<string | null | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const reveal = async () => {
    setBusy(true);
    try {
      const info = await invoke<JsonRecord>('get_channel_webhook_info', { includeSecret: true });
      const receiver = info && typeof info === 'object' ? info.salesmartlyReceiverUrl : null;
      setFull(typeof receiver === 'string' ? receiver : null);
    } catch (reason) {
      toast.show(errorText(reason), 'error');
    } finally {
      setBusy(false);
    }
  };
  const shown = typeof full === 'string';
  return (
    <dd class="channel-webhook-secret">
      <span class="selectable channel-mono" data-testid="salesmartly-receiver">
        {shown ? full : `${url}/<secret>`}
      </span>
      <Button
        size="small"
        variant="quiet"
        busy={busy}
        onClick={shown ? () => setFull(undefined) : () => void reveal()}
        data-testid="salesmartly-receiver-toggle"
      >
        {shown ? t('channels.receiverHide') : t('channels.receiverShow')}
      </Button>
      {full === null ? (
        <span class="channel-muted" data-testid="salesmartly-receiver-missing">
          {t('channels.receiverNoSecret')}
        </span>
      ) : null}
    </dd>
  );
}

const SERVER_LOG_QUERY = { level: null, area: 'channels', keyword: 'webhook server', limit: 1 };

function WebhookInfo({ version }: { version: number }): JSX.Element | null {
  const { state } = useCommand<unknown>('get_channel_webhook_info');
  // The program reports its webhook server only in its log: read the newest word on it.
  const serverLog = useCommand<unknown>('list_app_logs', { query: SERVER_LOG_QUERY }, String(version));
  if (state.status !== 'ready' || !state.data || typeof state.data !== 'object') return null;
  const info = state.data as JsonRecord;
  const server = webhookServerState(shownData(serverLog.state));
  const down = server.state === 'failed';
  const rows: [ChannelType, string][] = [
    ['feishu', text(info, 'feishuUrl')],
    ['wechat_work', text(info, 'wechatWorkUrl')],
    ['salesmartly', text(info, 'salesmartlyUrl')],
    ['wechat_personal', text(info, 'wechatPersonalUrl')],
  ];
  return (
    <section class="channel-webhooks" aria-label={t('channels.webhooks')} data-server={server.state}>
      <h2 class="channel-section-title">
        {t('channels.webhooks')}
        {server.state === 'listening' ? <span class="badge badge-success">{t('channels.serverListening')}</span> : null}
        {down ? <span class="badge badge-danger">{t('channels.serverDown')}</span> : null}
      </h2>
      {down ? (
        <div class="outcome outcome-failed" role="alert" data-testid="channel-server-down">
          <p>
            <strong>{t('channels.serverDownTitle')}</strong> {t('channels.serverDownBody')}
          </p>
          {server.reason ? <p class="selectable channel-mono">{server.reason}</p> : null}
        </div>
      ) : (
        <p class="channel-muted">{t('channels.webhooksHint')}</p>
      )}
      <dl class={down ? 'channel-webhook-list channel-webhook-list-down' : 'channel-webhook-list'}>
        {rows.map(([type, url]) => (
          <div key={type} class="channel-webhook-row">
            <dt>{t(TYPE_LABELS[type])}</dt>
            {type === 'salesmartly' ? (
              <SalesmartlyReceiver url={url} />
            ) : (
              <dd class="selectable channel-mono">{url}</dd>
            )}
          </div>
        ))}
      </dl>
    </section>
  );
}

/** The tools the channel's agent may use when it answers there, and what channels never get. */
function ChannelToolsLine({ agent, tools }: { agent: AgentView | null; tools: ToolSkill[] | null }): JSX.Element | null {
  if (!agent || tools === null) return null;
  const names = channelTools(tools, agent.capabilities).map(skillName);
  return (
    <div class="channel-tools" data-testid="channel-tools">
      <p class="channel-muted">
        {names.length > 0
          ? t('channels.toolsAllowed', { agent: agent.name || t('common.untitled'), tools: names.join(t('common.listSeparator')) })
          : t('channels.toolsNone', { agent: agent.name || t('common.untitled') })}
      </p>
      <p class="channel-muted">{t('channels.toolsWithheld')}</p>
    </div>
  );
}

interface CardProps {
  type: ChannelType;
  channel: ChannelView | null;
  agent: AgentView | null;
  tools: ToolSkill[] | null;
  version: number;
  onEdit: () => void;
  onChanged: () => void;
  onDelete: () => void;
  onSimulate: () => void;
}

function ChannelCard({ type, channel, agent, tools, version, onEdit, onChanged, onDelete, onSimulate }: CardProps): JSX.Element {
  const [busy, setBusy] = useState(false);
  const [test, setTest] = useState<{ ok: boolean; text: string } | null>(null);
  const [showMessages, setShowMessages] = useState(false);
  const account = type === 'wechat_personal' ? wechatLoginOf(channel).accountName : '';

  const toggle = async (enabled: boolean) => {
    if (!channel) return;
    setBusy(true);
    try {
      await invoke('toggle_channel', { channelId: channel.id, enabled });
      onChanged();
    } catch (reason) {
      toast.show(channelErrorText(reason), 'error');
    } finally {
      setBusy(false);
    }
  };
  const runTest = async () => {
    if (!channel) return;
    setBusy(true);
    setTest(null);
    try {
      const result = readTestResult(await invoke('test_channel_connection', { channelId: channel.id }));
      setTest({ ok: result.ok, text: result.message });
      onChanged();
    } catch (reason) {
      setTest({ ok: false, text: errorText(reason) });
    } finally {
      setBusy(false);
    }
  };

  if (type === 'qq') {
    // Nothing receives or sends QQ messages: say so, and offer only to remove a stored row.
    return (
      <li class="channel-card channel-card-unsupported" data-channel-type={type} data-testid="channel-card">
        <div class="channel-card-head">
          <div class="list-main">
            <div class="list-title">{t(TYPE_LABELS[type])}</div>
            <div class="list-sub">
              <span class="badge">{t('channels.unsupportedBadge')}</span>
            </div>
          </div>
          {channel ? <Button size="small" variant="quiet" icon="trash" label={t('channels.delete')} onClick={onDelete} data-testid="channel-delete" /> : null}
        </div>
        <p class="channel-muted" data-testid="channel-unsupported">{t('channels.unsupported', { name: t(TYPE_LABELS[type]) })}</p>
      </li>
    );
  }

  return (
    <li class="channel-card" data-channel-type={type} data-testid="channel-card">
      <div class="channel-card-head">
        <div class="list-main">
          <div class="list-title">{t(TYPE_LABELS[type])}</div>
          <div class="list-sub">
            {channel ? <StatusBadge status={channel.status} /> : t('channels.notConfigured')}
            {account ? <span class="channel-muted channel-account">{t('channels.wechat.signedInAs', { account })}</span> : null}
          </div>
        </div>
        {channel ? (
          <Switch checked={channel.enabled} disabled={busy} label={t('channels.enabledLabel', { name: t(TYPE_LABELS[type]) })} onChange={(on) => void toggle(on)} />
        ) : null}
      </div>
      <div class="channel-card-actions">
        <Button size="small" onClick={onEdit} data-testid="channel-edit">
          {channel ? t('channels.edit') : t('channels.add')}
        </Button>
        {channel ? (
          <>
            <Button size="small" icon="refresh" busy={busy} onClick={() => void runTest()} data-testid="channel-test">
              {t('channels.test')}
            </Button>
            <Button size="small" disabled={!channel.enabled} onClick={onSimulate} data-testid="channel-simulate">
              {t('channels.simulate')}
            </Button>
            <Button size="small" variant="quiet" aria-expanded={showMessages ? 'true' : 'false'} onClick={() => setShowMessages(!showMessages)}>
              {showMessages ? t('channels.hideMessages') : t('channels.showMessages')}
            </Button>
            <span class="channel-gap" />
            <Button size="small" variant="quiet" icon="trash" label={t('channels.delete')} onClick={onDelete} data-testid="channel-delete" />
          </>
        ) : null}
      </div>
      {test ? (
        <p class={test.ok ? 'outcome outcome-ok selectable' : 'outcome outcome-failed selectable'} role="status" data-testid="channel-test-outcome">
          {test.text}
        </p>
      ) : null}
      {channel ? <ChannelToolsLine agent={agent} tools={tools} /> : null}
      {channel && showMessages ? <MessageLog channelId={channel.id} version={version} /> : null}
    </li>
  );
}

export default function ChannelsPage(): JSX.Element {
  const { state, reload: reloadChannels } = useCommand<unknown>('list_channels');
  // Bumped by Refresh, so the agents, the skills and the server's state are read again too.
  const [generation, setGeneration] = useState(0);
  const agentsCommand = useCommand<unknown>('list_agents', {}, `${getLanguage()}:${generation}`);
  const skillsCommand = useCommand<unknown>('list_skills', {}, String(generation));
  const agents = readAgents(shownData(agentsCommand.state) ?? []);
  const skillsData = shownData(skillsCommand.state);
  const tools = skillsData === undefined ? null : readToolSkills(skillsData);
  const reload = () => {
    reloadChannels();
    setGeneration((n) => n + 1);
  };
  const [editing, setEditing] = useState<{ type: ChannelType; channel: ChannelView | null } | null>(null);
  const [deleting, setDeleting] = useState<ChannelView | null>(null);
  const [simulating, setSimulating] = useState<ChannelView | null>(null);
  // Bumped per channel by its events, so an open message log reloads.
  const [versions, setVersions] = useState<Record<string, number>>({});

  useEffect(
    () =>
      listen('channel_message_event', (payload) => {
        const id = eventChannelId(payload);
        if (id) setVersions((current) => ({ ...current, [id]: (current[id] ?? 0) + 1 }));
      }),
    [],
  );

  const remove = async () => {
    if (!deleting) return;
    const target = deleting;
    setDeleting(null);
    try {
      await invoke('delete_channel', { channelId: target.id });
      toast.show(t('channels.deleted', { name: target.name }), 'success');
      reload();
    } catch (reason) {
      toast.show(channelErrorText(reason), 'error');
    }
  };

  return (
    <div class="channels-page">
      <PageHeader
        description={t('channels.description')}
        actions={<Button icon="refresh" onClick={reload}>{t('common.refresh')}</Button>}
      />
      <CommandView state={state} onRetry={reload}>
        {(data) => {
          const channels = readChannels(data);
          return (
            <ul class="channel-cards" aria-label={t('nav.channels')}>
              {CHANNEL_TYPES.map((type) => {
                const channel = channels.find((c) => c.channelType === type) ?? null;
                return (
                  <ChannelCard
                    key={type}
                    type={type}
                    channel={channel}
                    agent={channel ? answeringAgent(channel.defaultAgentId, agents) : null}
                    tools={tools}
                    version={channel ? (versions[channel.id] ?? 0) : 0}
                    onEdit={() => setEditing({ type, channel })}
                    onChanged={reload}
                    onDelete={() => channel && setDeleting(channel)}
                    onSimulate={() => channel && setSimulating(channel)}
                  />
                );
              })}
            </ul>
          );
        }}
      </CommandView>
      <WebhookInfo version={generation} />
      {editing ? (
        <ChannelEditor
          type={editing.type}
          channel={editing.channel}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            reload();
          }}
          onChanged={reload}
        />
      ) : null}
      {simulating ? <SimulateDialog channel={simulating} onClose={() => setSimulating(null)} /> : null}
      <ConfirmDialog
        open={deleting !== null}
        title={t('channels.deleteTitle')}
        message={t('channels.deleteMessage', { name: deleting?.name ?? '' })}
        confirmLabel={t('channels.deleteConfirm')}
        danger
        onConfirm={() => void remove()}
        onCancel={() => setDeleting(null)}
      />
    </div>
  );
}
