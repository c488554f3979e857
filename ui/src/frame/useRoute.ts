// The current route, following the address bar. A move to another page
// while an editor holds unsaved edits is held back: the address goes back to
// the page shown, and `confirmLeave` decides whether the move happens.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { hasUnsavedEdits } from '../lib/unsavedEdits';
import { parseRoute, routeHash, type PageId, type Route } from './routes';

function currentRoute(): Route {
  return parseRoute(location.hash, location.pathname);
}

export function useRoute(confirmLeave: (step: () => void) => void = (step) => step()): [Route, (page: PageId, rest?: string[]) => void] {
  const [route, setRoute] = useState<Route>(currentRoute);
  const shown = useRef(route);
  shown.current = route;
  const ask = useRef(confirmLeave);
  ask.current = confirmLeave;
  // Set once the user agreed to leave, for the address change that follows.
  const agreed = useRef(false);

  useEffect(() => {
    const onChange = () => {
      const next = currentRoute();
      const from = shown.current;
      if (next.page !== from.page && !agreed.current && hasUnsavedEdits()) {
        const target = routeHash(next.page, next.rest);
        history.replaceState(null, '', '/' + routeHash(from.page, from.rest));
        ask.current(() => {
          agreed.current = true;
          location.hash = target;
        });
        return;
      }
      agreed.current = false;
      // The same move may arrive as both hashchange and popstate before the next render.
      shown.current = next;
      setRoute(next);
    };
    addEventListener('hashchange', onChange);
    addEventListener('popstate', onChange);
    // Read again: the address may have changed between the first render and
    // now, before anything listened, and that choice must not be undone.
    const now = currentRoute();
    // A deep link by path ("/logs") becomes the hash form, so reloads and the
    // back button keep working under the program's index.html fallback.
    const wanted = routeHash(now.page, now.rest);
    if (location.hash !== wanted) history.replaceState(null, '', '/' + wanted);
    if (wanted !== routeHash(route.page, route.rest)) setRoute(now);
    return () => {
      removeEventListener('hashchange', onChange);
      removeEventListener('popstate', onChange);
    };
    // Only on mount: later changes come through the listeners.
  }, []);

  const navigate = useCallback((page: PageId, rest: string[] = []) => {
    const hash = routeHash(page, rest);
    if (location.hash === hash) return;
    location.hash = hash;
  }, []);

  return [route, navigate];
}
