// The left rail: every page, grouped, as links; collapsible to icons only.

import type { JSX } from 'preact';
import { Icon } from '../components/Icon';
import { t } from '../i18n';
import { PAGES, type PageEntry } from './pages';
import type { PageId } from './routes';
import { routeHash } from './routes';

interface NavRailProps {
  current: PageId;
  collapsed: boolean;
  onToggle: () => void;
}

function NavLink({ page, current, collapsed }: { page: PageEntry; current: boolean; collapsed: boolean }): JSX.Element {
  const label = t(page.label);
  return (
    <li>
      <a
        href={routeHash(page.id)}
        class={current ? 'nav-link nav-link-current' : 'nav-link'}
        aria-current={current ? 'page' : undefined}
        title={collapsed ? label : undefined}
        aria-label={collapsed ? label : undefined}
      >
        <Icon name={page.icon} size={18} />
        <span class="nav-label">{label}</span>
      </a>
    </li>
  );
}

export function NavRail({ current, collapsed, onToggle }: NavRailProps): JSX.Element {
  const groups: Array<PageEntry['group']> = ['work', 'system'];
  return (
    <nav class={collapsed ? 'rail rail-collapsed' : 'rail'} aria-label={t('nav.label')}>
      <div class="rail-brand">
        <img class="rail-logo" src="/app-icon.png" alt="" width={28} height={28} />
        <span class="rail-name">{t('app.name')}</span>
      </div>
      {groups.map((group) => (
        <ul key={group} class="rail-group" aria-label={t(group === 'work' ? 'nav.groupWork' : 'nav.groupSystem')}>
          {PAGES.filter((page) => page.group === group).map((page) => (
            <NavLink key={page.id} page={page} current={page.id === current} collapsed={collapsed} />
          ))}
        </ul>
      ))}
      <div class="rail-footer">
        <button
          type="button"
          class="nav-link rail-toggle"
          aria-expanded={collapsed ? 'false' : 'true'}
          aria-label={collapsed ? t('nav.expand') : t('nav.collapse')}
          title={collapsed ? t('nav.expand') : t('nav.collapse')}
          onClick={onToggle}
        >
          <Icon name="sidebar" size={18} />
          <span class="nav-label">{t('nav.collapse')}</span>
        </button>
      </div>
    </nav>
  );
}
