// How the statistics name what the program answers by key.

import { t, type MessageKey } from '../../i18n';
import { text, type JsonRecord } from '../../lib/records';

const CHANNEL_TYPE_LABELS: Record<string, MessageKey> = {
  feishu: 'channels.type.feishu',
  salesmartly: 'channels.type.salesmartly',
  wechat_personal: 'channels.type.wechat_personal',
  wechat_work: 'channels.type.wechat_work',
  qq: 'channels.type.qq',
};

/**
 * A channel row as people read it: the program's name for it (the local chat
 * is named by the program), and the channel type only where it says more
 * than the name.
 */
export function channelRow(channel: JsonRecord): { name: string; detail: string } {
  const type = text(channel, 'channelType');
  const typeLabel = Object.prototype.hasOwnProperty.call(CHANNEL_TYPE_LABELS, type) ? t(CHANNEL_TYPE_LABELS[type]) : '';
  const name = text(channel, 'channelName') || typeLabel || (type === 'local' || text(channel, 'channelId') === 'local' ? t('stats.localChat') : text(channel, 'channelId'));
  return { name, detail: typeLabel && typeLabel !== name ? typeLabel : '' };
}
