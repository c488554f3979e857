// The application frame: rail, header and the current page. Moving to another
// page closes a rail laid over the page and clears error notices that were
// about the page left behind.

import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { toast, ToastViewport } from '../components/Toast';
import { t } from '../i18n';
import { useStore } from '../lib/store';
import { Header } from './Header';
import { useLeaveGuard } from './LeaveGuard';
import { LostSecretsNotice } from './LostSecretsNotice';
import { NavRail } from './NavRail';
import { PageHost } from './PageHost';
import { UpdateNotice } from './UpdateNotice';
import { pageEntry } from './pages';
import { languageStore, layoutStore, setAdvancedNavExpanded, setRailCollapsed } from './preferences';
import { railView, useNarrowWindow } from './railView';
import { useRoute } from './useRoute';

export function AppFrame(): JSX.Element {
  // Subscribing here re-renders the whole tree when the language changes.
  useStore(languageStore);
  const { flags } = useStore(layoutStore);
  const narrow = useNarrowWindow();
  const [opened, setOpened] = useState(false);
  const leave = useLeaveGuard();
  const [route, navigate] = useRoute(leave.confirmLeave);
  const entry = pageEntry(route.page);
  const view = railView(flags.railCollapsed, narrow, opened);

  useEffect(() => {
    setOpened(false);
    toast.dismissErrors();
  }, [route.page]);
  useEffect(() => {
    if (!narrow) setOpened(false);
  }, [narrow]);
  useEffect(() => {
    if (view !== 'overlay') return;
    const onKey = (event: KeyboardEvent) => event.key === 'Escape' && setOpened(false);
    addEventListener('keydown', onKey);
    return () => removeEventListener('keydown', onKey);
  }, [view]);

  const toggleRail = () => {
    if (narrow) setOpened(!opened);
    else void setRailCollapsed(!flags.railCollapsed);
  };

  return (
    <div class={view === 'expanded' ? 'frame' : 'frame frame-rail-collapsed'}>
      <a class="skip-link" href="#main-content" onClick={(event) => {
        // The hash carries the route, so move focus without touching it.
        event.preventDefault();
        document.getElementById('main-content')?.focus();
      }}>
        {t('nav.skipToContent')}
      </a>
      <NavRail
        current={route.page}
        view={view}
        advancedExpanded={flags.advancedNavExpanded}
        onToggle={toggleRail}
        onToggleAdvanced={() => void setAdvancedNavExpanded(!flags.advancedNavExpanded)}
      />
      {view === 'overlay' ? <div class="rail-backdrop" aria-hidden="true" onClick={() => setOpened(false)} /> : null}
      <div class="workspace">
        <Header title={t(entry.label)} />
        <LostSecretsNotice />
        <UpdateNotice />
        <main id="main-content" class="page" tabIndex={-1}>
          <PageHost route={route} navigate={navigate} />
        </main>
      </div>
      <ToastViewport />
      {leave.dialog}
    </div>
  );
}
