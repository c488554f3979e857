import { describe, expect, it } from 'vitest';
import { setLanguage } from '../../i18n';
import { channelRow } from './names';

describe('channel rows', () => {
  it.each([
    [{ channelId: 'local', channelName: 'Local', channelType: 'local' }, { name: 'Local', detail: '' }],
    [{ channelId: 'c1', channelName: 'Feishu', channelType: 'feishu' }, { name: 'Feishu', detail: '' }],
    [{ channelId: 'c2', channelName: 'Support desk', channelType: 'wechat_work' }, { name: 'Support desk', detail: 'WeCom' }],
    [{ channelId: 'c3', channelName: '', channelType: 'salesmartly' }, { name: 'SaleSmartly', detail: '' }],
    [{ channelId: 'local', channelName: '', channelType: 'local' }, { name: 'Local chat', detail: '' }],
  ])('%j reads as %j, never by its type key', (channel, row) => {
    setLanguage('en');
    expect(channelRow(channel)).toEqual(row);
  });
});
