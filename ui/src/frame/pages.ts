// The pages of the rail, in rail order and in their groups: the daily work,
// the advanced pages (tools and the program's own records) in a group the
// user can fold away, and the settings. Each page is its own module (and
// style sheet), fetched the first time it is opened.

import type { ComponentType } from 'preact';
import type { IconName } from '../components/Icon';
import type { MessageKey } from '../i18n';
import type { PageId, PageProps } from './routes';

export type PageModule = { default: ComponentType<PageProps> };

export type RailGroup = 'work' | 'advanced' | 'system';

export const RAIL_GROUPS: readonly RailGroup[] = ['work', 'advanced', 'system'];

export interface PageEntry {
  id: PageId;
  label: MessageKey;
  icon: IconName;
  group: RailGroup;
  load: () => Promise<PageModule>;
}

export const PAGES: readonly PageEntry[] = [
  { id: 'chat', label: 'nav.chat', icon: 'chat', group: 'work', load: () => import('../pages/ChatPage/ChatPage') },
  { id: 'agents', label: 'nav.agents', icon: 'agents', group: 'work', load: () => import('../pages/AgentsPage/AgentsPage') },
  { id: 'knowledge', label: 'nav.knowledge', icon: 'knowledge', group: 'work', load: () => import('../pages/KnowledgePage/KnowledgePage') },
  { id: 'memories', label: 'nav.memories', icon: 'memories', group: 'work', load: () => import('../pages/MemoriesPage/MemoriesPage') },
  { id: 'tasks', label: 'nav.tasks', icon: 'tasks', group: 'work', load: () => import('../pages/TasksPage/TasksPage') },
  { id: 'channels', label: 'nav.channels', icon: 'channels', group: 'work', load: () => import('../pages/ChannelsPage/ChannelsPage') },
  { id: 'avatar', label: 'nav.avatar', icon: 'avatar', group: 'work', load: () => import('../pages/AvatarPage/AvatarPage') },
  { id: 'skills', label: 'nav.skills', icon: 'skills', group: 'advanced', load: () => import('../pages/SkillsPage/SkillsPage') },
  { id: 'statistics', label: 'nav.statistics', icon: 'statistics', group: 'advanced', load: () => import('../pages/StatsPage/StatsPage') },
  { id: 'logs', label: 'nav.logs', icon: 'logs', group: 'advanced', load: () => import('../pages/LogsPage/LogsPage') },
  { id: 'settings', label: 'nav.settings', icon: 'settings', group: 'system', load: () => import('../pages/SettingsPage/SettingsPage') },
];

export function pageEntry(id: PageId): PageEntry {
  return PAGES.find((page) => page.id === id) ?? PAGES[0];
}
