// The current route, following the address bar.

import { useCallback, useEffect, useState } from 'preact/hooks';
import { parseRoute, routeHash, type PageId, type Route } from './routes';

function currentRoute(): Route {
  return parseRoute(location.hash, location.pathname);
}

export function useRoute(): [Route, (page: PageId, rest?: string[]) => void] {
  const [route, setRoute] = useState<Route>(currentRoute);

  useEffect(() => {
    const onChange = () => setRoute(currentRoute());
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
