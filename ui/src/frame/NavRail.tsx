// The left rail: every page, grouped, as links; the advanced group folds away;
// the whole rail narrows to icons.

import type { JSX } from 'preact';
import { useId } from 'preact/hooks';
import { Icon } from '../components/Icon';
import { t, type MessageKey } from '../i18n';
import { RAIL_GROUPS, type PageEntry, type RailGroup } from './pages';
import { groupPages, type RailView } from './railView';
import type { PageId } from './routes';
import { routeHash } from './routes';

interface NavRailProps {
  current: PageId;
  view: RailView;
  advancedExpanded: boolean;
  onToggle: () => void;
  onToggleAdvanced: () => void;
}

const GROUP_LABELS: Record<RailGroup, MessageKey> = {
  work: 'nav.groupWork',
  advanced: 'nav.groupAdvanced',
  system: 'nav.groupSystem',
};

function NavLink({ page, current, iconOnly }: { page: PageEntry; current: boolean; iconOnly: boolean }): JSX.Element {
  const label = t(page.label);
  return (
    <li>
      <a
        href={routeHash(page.id)}
        class={current ? 'nav-link nav-link-current' : 'nav-link'}
        aria-current={current ? 'page' : undefined}
        title={iconOnly ? label : undefined}
        aria-label={iconOnly ? label : undefined}
      >
        <Icon name={page.icon} size={18} />
        <span class="nav-label">{label}</span>
      </a>
    </li>
  );
}

function AdvancedToggle({ expanded, iconOnly, controls, onToggle }: { expanded: boolean; iconOnly: boolean; controls: string; onToggle: () => void }): JSX.Element {
  const label = t(GROUP_LABELS.advanced);
  const action = t(expanded ? 'nav.advancedHide' : 'nav.advancedShow');
  return (
    <button
      type="button"
      class="rail-group-toggle"
      aria-expanded={expanded ? 'true' : 'false'}
      aria-controls={controls}
      title={action}
      aria-label={iconOnly ? action : undefined}
      onClick={onToggle}
      data-testid="nav-advanced-toggle"
    >
      <span class="rail-group-title">{label}</span>
      <Icon name="chevron" size={14} class={expanded ? 'rail-chevron rail-chevron-open' : 'rail-chevron'} />
    </button>
  );
}

export function NavRail({ current, view, advancedExpanded, onToggle, onToggleAdvanced }: NavRailProps): JSX.Element {
  const iconOnly = view === 'collapsed';
  const advancedId = useId();
  return (
    <nav class={`rail rail-${view}`} aria-label={t('nav.label')} data-rail={view}>
      <div class="rail-brand">
        <img class="rail-logo" src="/app-icon.png" alt="" width={28} height={28} />
        <span class="rail-name">{t('app.name')}</span>
      </div>
      {RAIL_GROUPS.map((group) => {
        const pages = groupPages(group, advancedExpanded, current);
        const advanced = group === 'advanced';
        return (
          <div key={group} class={`rail-section rail-section-${group}`} data-group={group}>
            {advanced ? (
              <AdvancedToggle expanded={advancedExpanded} iconOnly={iconOnly} controls={advancedId} onToggle={onToggleAdvanced} />
            ) : null}
            <ul id={advanced ? advancedId : undefined} class="rail-group" aria-label={t(GROUP_LABELS[group])}>
              {pages.map((page) => (
                <NavLink key={page.id} page={page} current={page.id === current} iconOnly={iconOnly} />
              ))}
            </ul>
          </div>
        );
      })}
      <div class="rail-footer">
        <button
          type="button"
          class="nav-link rail-toggle"
          aria-expanded={iconOnly ? 'false' : 'true'}
          aria-label={iconOnly ? t('nav.expand') : t('nav.collapse')}
          title={iconOnly ? t('nav.expand') : t('nav.collapse')}
          onClick={onToggle}
          data-testid="nav-rail-toggle"
        >
          <Icon name="sidebar" size={18} />
          <span class="nav-label">{t('nav.collapse')}</span>
        </button>
      </div>
    </nav>
  );
}
