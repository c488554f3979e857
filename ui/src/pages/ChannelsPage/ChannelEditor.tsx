// Adding or editing one channel: its credentials (secrets arrive masked and
// stay as stored unless retyped), the enable switch, the default agent and
// the response rules; for personal WeChat also the sign-in by QR code, which
// saves the channel first and, once confirmed, takes the login the program
// stored into the editor so a later save keeps it.

import type { JSX } from 'preact';
import { useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../../bridge';
import { Button, Dialog, revealField, SelectField, Switch, TextField, useDiscardGuard } from '../../components';
import { t, type MessageKey } from '../../i18n';
import { draftChanged } from '../../lib/draft';
import { asRecords, text } from '../../lib/records';
import { latestChangedAgent, useAgentList } from '../../lib/agentNames';
import {
  CREDENTIAL_FIELDS,
  draftOf,
  fieldOfSaveError,
  invalidCountField,
  readChannel,
  readChannels,
  rebaseDraft,
  saveInput,
  wechatLoginOf,
  withoutLogin,
  type ChannelDraft,
  type ChannelFieldProblem,
  type ChannelType,
  type ChannelView,
  type RulesDraft,
} from './channelModel';
import { WechatLoginPanel } from './WechatLoginPanel';

export const TYPE_LABELS: Record<ChannelType, MessageKey> = {
  feishu: 'channels.type.feishu',
  salesmartly: 'channels.type.salesmartly',
  wechat_personal: 'channels.type.wechat_personal',
  wechat_work: 'channels.type.wechat_work',
  qq: 'channels.type.qq',
};

/** Field labels of the credential keys, in the interface language. */
const CREDENTIAL_LABELS: Record<string, MessageKey> = {
  appId: 'channels.field.appId',
  appSecret: 'channels.field.appSecret',
  verificationToken: 'channels.field.verificationToken',
  encryptKey: 'channels.field.encryptKey',
  accessToken: 'channels.field.accessToken',
  webhookSecret: 'channels.field.webhookSecret',
  apiBaseUrl: 'channels.field.apiBaseUrl',
  corpId: 'channels.field.corpId',
  agentId: 'channels.field.agentId',
  secret: 'channels.field.secret',
  token: 'channels.field.token',
  encodingAesKey: 'channels.field.encodingAesKey',
};

const CREDENTIAL_HINTS: Record<string, MessageKey> = {
  apiBaseUrl: 'channels.field.apiBaseUrlHint',
};

/** The name of a credential field in the interface language. */
export function credentialLabel(key: string): string {
  return CREDENTIAL_LABELS[key] ? t(CREDENTIAL_LABELS[key]) : key;
}

/** What is wrong with a field the program named, in the user's words. */
export function fieldProblemText(problem: ChannelFieldProblem): string {
  if (problem.field === 'defaultAgentId') return t('channels.problem.agent');
  if (problem.problem === 'invalid') return t('channels.problem.aesKey');
  return t('channels.problem.missing', { field: credentialLabel(problem.field) });
}

const RESPONSE_MODES: { value: string; label: MessageKey }[] = [
  { value: 'mention_only', label: 'channels.rules.modeMention' },
  { value: 'private_only', label: 'channels.rules.modePrivate' },
  { value: 'all', label: 'channels.rules.modeAll' },
];

interface ChannelEditorProps {
  type: ChannelType;
  channel: ChannelView | null;
  onClose: () => void;
  onSaved: () => void;
  /** The channel changed in the program while the editor stays open (a save before signing in, a login). */
  onChanged: () => void;
}

export function ChannelEditor({ type, channel, onClose, onSaved, onChanged }: ChannelEditorProps): JSX.Element {
  const [draft, setDraft] = useState<ChannelDraft>(() => draftOf(type, channel));
  // The channel as last stored; a new one exists once the sign-in saved it.
  const [stored, setStored] = useState<ChannelView | null>(channel);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // A field the program's answer named; cleared once the field is changed.
  const [problem, setProblem] = useState<ChannelFieldProblem | null>(null);
  // The draft as last stored; the loaded configuration underneath is not the user's edit.
  const [start, setStart] = useState<ChannelDraft>(draft);
  const form = useRef<HTMLDivElement>(null);
  const guard = useDiscardGuard(draftChanged({ ...draft, base: null }, { ...start, base: null }));
  const close = () => guard.confirmThen(onClose);
  const agents = useAgentList().state;
  const agentChoices = agents.status === 'ready' ? asRecords(agents.data) : [];
  const latestAgent = agents.status === 'ready' ? latestChangedAgent(agents.data) : null;

  const problemOf = (field: string) => (problem && problem.field === field ? fieldProblemText(problem) : null);
  const clearProblem = (field: string) => setProblem((current) => (current && current.field === field ? null : current));
  const setCredential = (key: string, value: string) => {
    clearProblem(key);
    setDraft((current) => ({ ...current, credentials: { ...current.credentials, [key]: value } }));
  };
  const setRule = (key: keyof RulesDraft, value: string) =>
    setDraft((current) => ({ ...current, rules: { ...current.rules, [key]: value } }));
  const badCount = invalidCountField(draft.rules);

  /** Stores `toSave` and answers the channel as stored, or null after showing why it could not be. */
  const persist = async (toSave: ChannelDraft): Promise<ChannelView | null> => {
    if (badCount) return null;
    setSaving(true);
    setError(null);
    setProblem(null);
    try {
      const saved = readChannel(await invoke<Record<string, unknown>>('save_channel', { input: saveInput(toSave, t(TYPE_LABELS[type])) }));
      setStored(saved);
      setStart(toSave);
      setDraft((current) => rebaseDraft(current, saved));
      return saved;
    } catch (reason) {
      const text = errorText(reason);
      const named = fieldOfSaveError(text);
      const shown = named && (named.field === 'defaultAgentId' || CREDENTIAL_FIELDS[type].some((field) => field.key === named.field));
      if (shown) {
        setProblem(named);
        // Drawn first, then brought into view: the field may sit far above the Save button.
        requestAnimationFrame(() => revealField(form.current, named.field));
      } else setError(text);
      return null;
    } finally {
      setSaving(false);
    }
  };

  const save = async () => {
    if (await persist(draft)) onSaved();
  };

  const saveBeforeSignIn = async (signOut: boolean): Promise<string | null> => {
    const saved = await persist(signOut ? withoutLogin(draft) : draft);
    if (saved) onChanged();
    return saved ? saved.id : null;
  };

  const takeLogin = async () => {
    onChanged();
    try {
      const fresh = readChannels(await invoke<unknown>('list_channels')).find((c) => c.channelType === type);
      if (!fresh) return;
      setStored(fresh);
      setDraft((current) => rebaseDraft(current, fresh));
    } catch (reason) {
      setError(errorText(reason));
    }
  };

  const countField = (key: 'maxMessageLength' | 'rateLimitPerMinute' | 'cooldownSeconds', label: MessageKey) => (
    <TextField
      label={t(label)}
      error={badCount === key ? t('channels.rules.countInvalid') : null}
      inputMode="numeric"
      value={draft.rules[key]}
      onValue={(value) => setRule(key, value)}
      data-testid={`channel-rule-${key}`}
    />
  );

  return (
    <Dialog
      open
      width="wide"
      title={t(stored ? 'channels.editTitle' : 'channels.addTitle', { name: t(TYPE_LABELS[type]) })}
      onClose={close}
      footer={
        <>
          <Button variant="secondary" onClick={close}>
            {t('common.cancel')}
          </Button>
          <Button variant="primary" busy={saving} disabled={!!badCount} onClick={() => void save()} data-testid="channel-save">
            {t('channels.save')}
          </Button>
        </>
      }
    >
      <div class="form-stack channel-editor" ref={form}>
        <Switch
          id="channel-enabled"
          checked={draft.enabled}
          showLabel
          label={t('channels.enabledField')}
          onChange={(enabled) => setDraft((current) => ({ ...current, enabled }))}
        />
        {CREDENTIAL_FIELDS[type].length === 0 ? (
          <p class="channel-muted">{t('channels.noCredentials')}</p>
        ) : (
          <fieldset class="channel-fieldset">
            <legend>{t(type === 'wechat_personal' ? 'channels.wechat.service' : 'channels.credentials')}</legend>
            {CREDENTIAL_FIELDS[type].map((field) => (
              <TextField
                key={field.key}
                name={field.key}
                label={credentialLabel(field.key)}
                hint={field.secret && stored ? t('channels.secretHint') : CREDENTIAL_HINTS[field.key] ? t(CREDENTIAL_HINTS[field.key]) : undefined}
                error={problemOf(field.key)}
                type={field.secret ? 'password' : 'text'}
                autocomplete="off"
                spellcheck={false}
                value={draft.credentials[field.key] ?? ''}
                onValue={(value) => setCredential(field.key, value)}
                data-testid={`channel-credential-${field.key}`}
              />
            ))}
          </fieldset>
        )}
        {type === 'wechat_personal' ? (
          <WechatLoginPanel
            {...wechatLoginOf(stored)}
            enabled={draft.enabled}
            save={saveBeforeSignIn}
            onSignedIn={() => void takeLogin()}
          />
        ) : null}
        <SelectField
          name="defaultAgentId"
          label={t('channels.defaultAgent')}
          hint={t('channels.defaultAgentHint')}
          error={problemOf('defaultAgentId')}
          value={draft.defaultAgentId}
          onValue={(defaultAgentId) => {
            clearProblem('defaultAgentId');
            setDraft((current) => ({ ...current, defaultAgentId }));
          }}
          options={[
            { value: '', label: latestAgent ? t('channels.latestAgentNamed', { name: latestAgent.name || latestAgent.id }) : t('channels.latestAgent') },
            ...agentChoices.map((agent) => ({ value: text(agent, 'id'), label: text(agent, 'name') || text(agent, 'id') })),
          ]}
          data-testid="channel-agent"
        />
        {stored && draft.defaultAgentId ? (
          <label class="channel-check">
            <input
              type="checkbox"
              checked={draft.syncExistingSessions}
              onChange={(event) =>
                setDraft((current) => ({ ...current, syncExistingSessions: (event.currentTarget as HTMLInputElement).checked }))
              }
            />
            <span>{t('channels.syncSessions')}</span>
          </label>
        ) : null}
        <fieldset class="channel-fieldset">
          <legend>{t('channels.rules.title')}</legend>
          <SelectField
            label={t('channels.rules.mode')}
            value={draft.rules.responseMode}
            onValue={(value) => setRule('responseMode', value)}
            options={RESPONSE_MODES.map((mode) => ({ value: mode.value, label: t(mode.label) }))}
          />
          <TextField
            label={t('channels.rules.allowedUsers')}
            hint={t('channels.rules.listHint')}
            value={draft.rules.allowedUserIds}
            onValue={(v) => setRule('allowedUserIds', v)}
          />
          <TextField
            label={t('channels.rules.allowedConversations')}
            hint={t('channels.rules.listHint')}
            value={draft.rules.allowedConversationIds}
            onValue={(v) => setRule('allowedConversationIds', v)}
          />
          <TextField label={t('channels.rules.prefix')} value={draft.rules.triggerPrefix} onValue={(v) => setRule('triggerPrefix', v)} />
          <div class="channel-counts">
            {countField('maxMessageLength', 'channels.rules.maxLength')}
            {countField('rateLimitPerMinute', 'channels.rules.rate')}
            {countField('cooldownSeconds', 'channels.rules.cooldown')}
          </div>
        </fieldset>
        {error ? (
          <p class="form-error selectable" role="alert" data-testid="channel-save-error">
            {error}
          </p>
        ) : null}
      </div>
      {guard.dialog}
    </Dialog>
  );
}
