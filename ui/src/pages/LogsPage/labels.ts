// Log levels and areas are keys of the program; the page names them in the
// interface language and shows an area it does not know as the program wrote it.

import { t, type MessageKey } from '../../i18n';

const LEVELS: Record<string, MessageKey> = {
  INFO: 'logs.levelInfo',
  WARN: 'logs.levelWarn',
  ERROR: 'logs.levelError',
};

const AREAS: Record<string, MessageKey> = {
  boot: 'logs.areaBoot',
  channels: 'logs.areaChannels',
  chat: 'logs.areaChat',
  context: 'logs.areaContext',
  feishu: 'channels.type.feishu',
  knowledge: 'nav.knowledge',
  mcp: 'logs.areaMcp',
  memory: 'nav.memories',
  salesmartly: 'channels.type.salesmartly',
  settings: 'nav.settings',
  shell: 'logs.areaShell',
  skills: 'nav.skills',
  tasks: 'nav.tasks',
  tools: 'logs.areaTools',
  update: 'logs.areaUpdate',
  voice: 'logs.areaVoice',
  wechat_personal: 'channels.type.wechat_personal',
  wechat_work: 'channels.type.wechat_work',
};

function lookup(table: Record<string, MessageKey>, key: string): string | null {
  return Object.prototype.hasOwnProperty.call(table, key) ? t(table[key]) : null;
}

export function levelLabel(level: string): string {
  return lookup(LEVELS, level) ?? level;
}

export function areaLabel(area: string): string {
  return lookup(AREAS, area) ?? area;
}
