// The application frame: rail, header and the current page.

import type { JSX } from 'preact';
import { ToastViewport } from '../components/Toast';
import { t } from '../i18n';
import { useStore } from '../lib/store';
import { Header } from './Header';
import { LostSecretsNotice } from './LostSecretsNotice';
import { NavRail } from './NavRail';
import { PageHost } from './PageHost';
import { UpdateNotice } from './UpdateNotice';
import { pageEntry } from './pages';
import { languageStore, railStore, setRailCollapsed } from './preferences';
import { useRoute } from './useRoute';

export function AppFrame(): JSX.Element {
  // Subscribing here re-renders the whole tree when the language changes.
  useStore(languageStore);
  const collapsed = useStore(railStore);
  const [route, navigate] = useRoute();
  const entry = pageEntry(route.page);

  return (
    <div class={collapsed ? 'frame frame-rail-collapsed' : 'frame'}>
      <a class="skip-link" href="#main-content" onClick={(event) => {
        // The hash carries the route, so move focus without touching it.
        event.preventDefault();
        document.getElementById('main-content')?.focus();
      }}>
        {t('nav.skipToContent')}
      </a>
      <NavRail current={route.page} collapsed={collapsed} onToggle={() => void setRailCollapsed(!collapsed)} />
      <div class="workspace">
        <Header title={t(entry.label)} />
        <LostSecretsNotice />
        <UpdateNotice />
        <main id="main-content" class="page" tabIndex={-1}>
          <PageHost route={route} navigate={navigate} />
        </main>
      </div>
      <ToastViewport />
    </div>
  );
}
