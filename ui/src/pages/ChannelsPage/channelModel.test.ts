import { describe, expect, it } from 'vitest';
import { statusLabel, statusTone } from '../../components/StatusBadge';
import { setLanguage } from '../../i18n';
import {
  configJsonOf,
  draftOf,
  invalidCountField,
  readChannels,
  saveInput,
  simulateInput,
  rebaseDraft,
  wechatLoginOf,
  withoutLogin,
  type ChannelView,
} from './channelModel';

const stored: ChannelView = {
  id: 'channel_1',
  channelType: 'feishu',
  name: 'Feishu',
  enabled: true,
  status: 'ready',
  defaultAgentId: '',
  configJson: JSON.stringify({
    credentials: { appId: 'cli', appSecret: '••••1234', extra: 'kept' },
    rules: { responseMode: 'private_only', allowedUserIds: ['a', 'b'], maxMessageLength: 50 },
    note: 'other member',
  }),
  updatedAt: 1,
};

describe('channel drafts', () => {
  it('reads credentials and rules, and writes back every member it does not edit', () => {
    const draft = draftOf('feishu', stored);
    expect(draft.credentials).toEqual({ appId: 'cli', appSecret: '••••1234', verificationToken: '', encryptKey: '' });
    expect(draft.rules.allowedUserIds).toBe('a, b');
    expect(draft.rules.rateLimitPerMinute).toBe('10');

    draft.credentials.verificationToken = '  vt  ';
    draft.rules.allowedConversationIds = 'x,\n y ,';
    const config = JSON.parse(configJsonOf(draft));
    expect(config.note).toBe('other member');
    expect(config.credentials).toEqual({ appId: 'cli', appSecret: '••••1234', extra: 'kept', verificationToken: 'vt' });
    expect(config.rules).toEqual({
      responseMode: 'private_only',
      allowedUserIds: ['a', 'b'],
      allowedConversationIds: ['x', 'y'],
      triggerPrefix: '',
      maxMessageLength: 50,
      rateLimitPerMinute: 10,
      cooldownSeconds: 2,
    });
  });

  it('clearing a credential removes it, and a blank agent is sent as none', () => {
    const draft = draftOf('feishu', stored);
    draft.credentials.appId = ' ';
    const input = saveInput(draft, 'Feishu');
    expect(JSON.parse(input.configJson as string).credentials.appId).toBeUndefined();
    expect(input.defaultAgentId).toBeNull();
  });

  it('refuses counts that are not whole numbers of at least 0', () => {
    const draft = draftOf('qq', null);
    expect(invalidCountField(draft.rules)).toBeNull();
    for (const bad of ['-1', '1.5', '', 'ten']) {
      expect(invalidCountField({ ...draft.rules, cooldownSeconds: bad })).toBe('cooldownSeconds');
    }
  });

  it('survives a configuration that is not an object', () => {
    const draft = draftOf('qq', { ...stored, channelType: 'qq', configJson: '[1' });
    expect(draft.base).toEqual({});
    expect(JSON.parse(configJsonOf(draft)).credentials).toEqual({});
  });
});

describe('channel records', () => {
  it('reads lists defensively and shows statuses as words of the interface language', () => {
    expect(readChannels([{ id: 'c', enabled: 'yes' }, 5])).toEqual([
      { id: 'c', channelType: '', name: '', enabled: false, status: '', defaultAgentId: '', configJson: '{}', updatedAt: null },
    ]);
    expect(statusTone('rate_limited')).toBe('warning');
    expect(statusTone('connected')).toBe('success');
    expect(statusTone('received')).toBe('neutral');
    setLanguage('zh');
    expect(statusLabel('rate_limited')).toBe('已限流');
    setLanguage('en');
    expect(statusLabel('ready')).toBe('Ready');
    expect(statusLabel('something_new')).toBe('something_new');
  });

  it('builds a simulated message with a fallback conversation', () => {
    const input = simulateInput('c1', { conversationId: ' ', senderName: '', content: 'hi', group: true, mentioned: false });
    expect(input).toMatchObject({ channelId: 'c1', externalConversationId: 'simulated', conversationType: 'group', senderName: null, mentioned: false, attachments: [] });
  });
});

describe('personal WeChat login in the editor', () => {
  const signedIn: ChannelView = {
    ...stored,
    id: 'channel_w',
    channelType: 'wechat_personal',
    configJson: JSON.stringify({ credentials: { apiBaseUrl: 'http://127.0.0.1:9/', botToken: '••••abcd', accountName: ' bot@im ' } }),
  };

  it('sees a stored token, masked or not, as a login', () => {
    expect(wechatLoginOf(signedIn)).toEqual({ loggedIn: true, accountName: 'bot@im' });
    expect(wechatLoginOf({ ...signedIn, configJson: '{"credentials":{"botToken":" "}}' })).toEqual({ loggedIn: false, accountName: '' });
    expect(wechatLoginOf({ ...signedIn, configJson: '{"botToken":"t"}' }).loggedIn).toBe(true);
    expect(wechatLoginOf(null).loggedIn).toBe(false);
  });

  it('saves "sign in again" without the old login but with everything else', () => {
    const draft = withoutLogin(draftOf('wechat_personal', signedIn));
    const config = JSON.parse(configJsonOf(draft));
    expect(config.credentials).toEqual({ apiBaseUrl: 'http://127.0.0.1:9/' });
  });

  it('keeps a login stored while the editor was open when the editor saves afterwards', () => {
    const opened = draftOf('wechat_personal', { ...signedIn, configJson: '{"credentials":{"apiBaseUrl":"http://old"}}' });
    opened.credentials.apiBaseUrl = 'http://typed';
    opened.enabled = true;
    const after = rebaseDraft(opened, signedIn);
    const config = JSON.parse(configJsonOf(after));
    expect(config.credentials).toEqual({ apiBaseUrl: 'http://typed', botToken: '••••abcd', accountName: ' bot@im ' });
    expect(after.enabled).toBe(true);
  });
});
