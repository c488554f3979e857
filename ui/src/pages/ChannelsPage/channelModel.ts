// What the Channels page reads and writes: channel records, the credential
// fields of each channel type, the rules inside the configuration, message
// records, and the answers of the test and simulate commands.

import { asRecords, bool, num, text, type JsonRecord } from '../../lib/records';

export type ChannelType = 'feishu' | 'salesmartly' | 'wechat_personal' | 'wechat_work' | 'qq';

/** In the order of the channel list. */
export const CHANNEL_TYPES: ChannelType[] = ['feishu', 'salesmartly', 'wechat_personal', 'wechat_work', 'qq'];

export interface CredentialField {
  key: string;
  /** Shown masked by the program; typed as a password. */
  secret: boolean;
  /** Needed before the channel may be enabled. */
  required: boolean;
}

export const CREDENTIAL_FIELDS: Record<ChannelType, CredentialField[]> = {
  feishu: [
    { key: 'appId', secret: false, required: true },
    { key: 'appSecret', secret: true, required: true },
    { key: 'verificationToken', secret: true, required: true },
    { key: 'encryptKey', secret: true, required: false },
  ],
  salesmartly: [
    { key: 'accessToken', secret: true, required: true },
    { key: 'webhookSecret', secret: true, required: true },
  ],
  // The login writes the token and account; only the service address may be set by hand.
  wechat_personal: [{ key: 'apiBaseUrl', secret: false, required: false }],
  wechat_work: [
    { key: 'corpId', secret: false, required: true },
    { key: 'agentId', secret: false, required: true },
    { key: 'secret', secret: true, required: true },
    { key: 'token', secret: true, required: true },
    { key: 'encodingAesKey', secret: true, required: true },
  ],
  qq: [],
};

/** A field of the channel editor that a save error of the program names, and what is wrong with it. */
export interface ChannelFieldProblem {
  /** A credential key, or "defaultAgentId". */
  field: string;
  problem: 'missing' | 'invalid';
}

// The program's texts (both languages) that name one field of the editor.
const FIELD_ERRORS: Array<[RegExp, (match: RegExpExecArray) => ChannelFieldProblem]> = [
  [/^(?:Missing channel configuration item |缺少频道配置项 ?)([A-Za-z]+)$/, (match) => ({ field: match[1], problem: 'missing' })],
  [/^(?:WeCom EncodingAESKey |企业微信 EncodingAESKey )/, () => ({ field: 'encodingAesKey', problem: 'invalid' })],
  [/^SaleSmartly webhook secret /, () => ({ field: 'webhookSecret', problem: 'missing' })],
  [/^(?:Please choose a valid default agent\.|请选择有效的默认智能体)$/, () => ({ field: 'defaultAgentId', problem: 'invalid' })],
];

/** The field a save or switch-on error names, or null when it names none. */
export function fieldOfSaveError(error: string): ChannelFieldProblem | null {
  const trimmed = error.trim();
  for (const [pattern, read] of FIELD_ERRORS) {
    const match = pattern.exec(trimmed);
    if (match) return read(match);
  }
  return null;
}

export interface ChannelView {
  id: string;
  channelType: string;
  name: string;
  enabled: boolean;
  status: string;
  defaultAgentId: string;
  configJson: string;
  updatedAt: number | null;
}

export function readChannel(record: JsonRecord): ChannelView {
  return {
    id: text(record, 'id'),
    channelType: text(record, 'channelType'),
    name: text(record, 'name'),
    enabled: bool(record, 'enabled') ?? false,
    status: text(record, 'status'),
    defaultAgentId: text(record, 'defaultAgentId'),
    configJson: typeof record.configJson === 'string' ? record.configJson : '{}',
    updatedAt: num(record, 'updatedAt'),
  };
}

export function readChannels(value: unknown): ChannelView[] {
  return asRecords(value).map(readChannel);
}

export interface RulesDraft {
  responseMode: string;
  allowedUserIds: string;
  allowedConversationIds: string;
  triggerPrefix: string;
  maxMessageLength: string;
  rateLimitPerMinute: string;
  cooldownSeconds: string;
}

export interface ChannelDraft {
  channelType: ChannelType;
  enabled: boolean;
  defaultAgentId: string;
  syncExistingSessions: boolean;
  credentials: Record<string, string>;
  rules: RulesDraft;
  /** The configuration as loaded, so members the page does not edit survive a save. */
  base: JsonRecord;
}

export const DEFAULT_RULES: RulesDraft = {
  responseMode: 'mention_only',
  allowedUserIds: '',
  allowedConversationIds: '',
  triggerPrefix: '',
  maxMessageLength: '4000',
  rateLimitPerMinute: '10',
  cooldownSeconds: '2',
};

function parseObject(textValue: string): JsonRecord {
  try {
    const parsed: unknown = JSON.parse(textValue || '{}');
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as JsonRecord) : {};
  } catch {
    return {};
  }
}

function listText(value: unknown): string {
  return Array.isArray(value) ? value.filter((item) => typeof item === 'string').join(', ') : '';
}

function countText(value: unknown, fallback: string): string {
  return typeof value === 'number' && Number.isInteger(value) && value >= 0 ? String(value) : fallback;
}

function readRules(value: unknown): RulesDraft {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return { ...DEFAULT_RULES };
  const rules = value as JsonRecord;
  return {
    responseMode: typeof rules.responseMode === 'string' ? rules.responseMode : DEFAULT_RULES.responseMode,
    allowedUserIds: listText(rules.allowedUserIds),
    allowedConversationIds: listText(rules.allowedConversationIds),
    triggerPrefix: typeof rules.triggerPrefix === 'string' ? rules.triggerPrefix : '',
    maxMessageLength: countText(rules.maxMessageLength, DEFAULT_RULES.maxMessageLength),
    rateLimitPerMinute: countText(rules.rateLimitPerMinute, DEFAULT_RULES.rateLimitPerMinute),
    cooldownSeconds: countText(rules.cooldownSeconds, DEFAULT_RULES.cooldownSeconds),
  };
}

/** The editor's draft of a stored channel, or of a new one of `type`. */
export function draftOf(type: ChannelType, channel: ChannelView | null): ChannelDraft {
  const base = channel ? parseObject(channel.configJson) : {};
  const stored = base.credentials && typeof base.credentials === 'object' && !Array.isArray(base.credentials)
    ? (base.credentials as JsonRecord)
    : base;
  const credentials: Record<string, string> = {};
  for (const field of CREDENTIAL_FIELDS[type]) {
    const value = stored[field.key];
    credentials[field.key] = typeof value === 'string' ? value : '';
  }
  return {
    channelType: type,
    enabled: channel?.enabled ?? false,
    defaultAgentId: channel?.defaultAgentId ?? '',
    syncExistingSessions: false,
    credentials,
    rules: readRules(base.rules),
    base,
  };
}

function credentialsOf(base: JsonRecord): JsonRecord {
  const stored = base.credentials;
  return stored && typeof stored === 'object' && !Array.isArray(stored) ? (stored as JsonRecord) : base;
}

/** Whether a stored personal-WeChat channel holds a login (its token arrives masked, but not empty). */
export function wechatLoginOf(channel: ChannelView | null): { loggedIn: boolean; accountName: string } {
  if (!channel) return { loggedIn: false, accountName: '' };
  const credentials = credentialsOf(parseObject(channel.configJson));
  const token = credentials.botToken;
  const account = credentials.accountName;
  return {
    loggedIn: typeof token === 'string' && token.trim() !== '',
    accountName: typeof account === 'string' ? account.trim() : '',
  };
}

/**
 * The draft without the saved login: the program answers "already signed in"
 * while a token is stored, so a new login must be saved without it first.
 */
export function withoutLogin(draft: ChannelDraft): ChannelDraft {
  const credentials = { ...credentialsOf(draft.base) };
  delete credentials.botToken;
  delete credentials.accountName;
  const base = draft.base.credentials && typeof draft.base.credentials === 'object' && !Array.isArray(draft.base.credentials)
    ? { ...draft.base, credentials }
    : credentials;
  return { ...draft, base };
}

/**
 * The draft on top of a channel as stored now: what the program wrote since
 * the editor opened (a login's token and account) is kept, what the user has
 * typed stays as typed.
 */
export function rebaseDraft(draft: ChannelDraft, channel: ChannelView): ChannelDraft {
  return { ...draft, base: parseObject(channel.configJson) };
}

function splitList(value: string): string[] {
  return value
    .split(/[,\n]/)
    .map((item) => item.trim())
    .filter((item) => item !== '');
}

/** A whole number of at least 0, or null for anything else. */
export function parseCount(value: string): number | null {
  const trimmed = value.trim();
  return /^\d+$/.test(trimmed) ? Number(trimmed) : null;
}

/** The first rule field whose number is not a whole number of at least 0. */
export function invalidCountField(rules: RulesDraft): keyof RulesDraft | null {
  for (const key of ['maxMessageLength', 'rateLimitPerMinute', 'cooldownSeconds'] as const) {
    if (parseCount(rules[key]) === null) return key;
  }
  return null;
}

/** The configuration text to save: the loaded members kept, credentials and rules replaced. */
export function configJsonOf(draft: ChannelDraft): string {
  const credentials: JsonRecord = {};
  const stored = draft.base.credentials;
  if (stored && typeof stored === 'object' && !Array.isArray(stored)) Object.assign(credentials, stored);
  for (const [key, value] of Object.entries(draft.credentials)) {
    if (value.trim() === '') delete credentials[key];
    else credentials[key] = value.trim();
  }
  const rules: JsonRecord = {
    responseMode: draft.rules.responseMode,
    allowedUserIds: splitList(draft.rules.allowedUserIds),
    allowedConversationIds: splitList(draft.rules.allowedConversationIds),
    triggerPrefix: draft.rules.triggerPrefix,
    maxMessageLength: parseCount(draft.rules.maxMessageLength) ?? 4000,
    rateLimitPerMinute: parseCount(draft.rules.rateLimitPerMinute) ?? 10,
    cooldownSeconds: parseCount(draft.rules.cooldownSeconds) ?? 2,
  };
  return JSON.stringify({ ...draft.base, credentials, rules });
}

/** The "input" argument of save_channel. */
export function saveInput(draft: ChannelDraft, name: string): Record<string, unknown> {
  return {
    channelType: draft.channelType,
    name,
    enabled: draft.enabled,
    defaultAgentId: draft.defaultAgentId.trim() === '' ? null : draft.defaultAgentId,
    syncExistingSessions: draft.syncExistingSessions,
    configJson: configJsonOf(draft),
  };
}

export interface ChannelMessageView {
  id: string;
  direction: 'inbound' | 'outbound';
  senderName: string;
  senderId: string;
  content: string;
  status: string;
  error: string;
  createdAt: number | null;
}

export function readMessages(value: unknown): ChannelMessageView[] {
  return asRecords(value).map((record) => ({
    id: text(record, 'id'),
    direction: record.direction === 'outbound' ? 'outbound' : 'inbound',
    senderName: text(record, 'senderName'),
    senderId: text(record, 'senderId'),
    content: typeof record.content === 'string' ? record.content : '',
    status: text(record, 'status'),
    error: typeof record.error === 'string' ? record.error : '',
    createdAt: num(record, 'createdAt'),
  }));
}

export interface TestResultView {
  ok: boolean;
  message: string;
}

export function readTestResult(value: unknown): TestResultView {
  const record = value && typeof value === 'object' ? (value as JsonRecord) : {};
  return { ok: record.status === 'connected', message: typeof record.message === 'string' ? record.message : '' };
}

export interface ProcessResultView {
  status: string;
  replyContent: string;
  reason: string;
  sessionId: string;
}

export function readProcessResult(value: unknown): ProcessResultView {
  const record = value && typeof value === 'object' ? (value as JsonRecord) : {};
  return {
    status: text(record, 'status'),
    replyContent: typeof record.replyContent === 'string' ? record.replyContent : '',
    reason: text(record, 'reason'),
    sessionId: text(record, 'sessionId'),
  };
}

/** The channel a channel_message_event concerns, or "" when the payload names none. */
export function eventChannelId(payload: unknown): string {
  return payload && typeof payload === 'object' ? text(payload as JsonRecord, 'channelId') : '';
}

/** The simulate_channel_message input for a message typed in the page. */
export function simulateInput(
  channelId: string,
  fields: { conversationId: string; senderName: string; content: string; group: boolean; mentioned: boolean },
): Record<string, unknown> {
  return {
    channelId,
    externalConversationId: fields.conversationId.trim() || 'simulated',
    conversationType: fields.group ? 'group' : 'private',
    externalMessageId: null,
    senderId: 'simulated-user',
    senderName: fields.senderName.trim() || null,
    content: fields.content,
    mentioned: fields.mentioned,
    attachments: [],
  };
}

/** What the program last said about its webhook server. */
export type WebhookServerState = { state: 'listening' } | { state: 'failed'; reason: string } | { state: 'unknown' };

/**
 * Reads the newest log entry of the webhook server (the program writes one
 * when it starts listening and one when it cannot): a failed start means the
 * addresses reach nothing until the program is started again.
 */
export function webhookServerState(entries: unknown): WebhookServerState {
  const [newest] = asRecords(entries);
  const message = newest ? text(newest, 'message') : '';
  const failed = /^webhook server not started on [^:]+:\d+: ?(.*)$/s.exec(message);
  if (failed) return { state: 'failed', reason: failed[1].trim() };
  if (message.startsWith('webhook server listening')) return { state: 'listening' };
  return { state: 'unknown' };
}
