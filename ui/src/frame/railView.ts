// How the rail shows on the window it has: the stored choice on a window wide
// enough for both the rail and a conversation, always narrow on a small one,
// where asking for the full rail lays it over the page for the moment instead
// of squeezing the page (the stored choice stays as it was).

import { useEffect, useState } from 'preact/hooks';
import { PAGES, type PageEntry, type RailGroup } from './pages';
import type { PageId } from './routes';

/** Below this width the rail folds by itself (the window's minimum is 1040 px). */
export const NARROW_WINDOW_QUERY = '(max-width: 1199px)';

export type RailView = 'expanded' | 'collapsed' | 'overlay';

export function railView(storedCollapsed: boolean, narrowWindow: boolean, opened: boolean): RailView {
  if (!narrowWindow) return storedCollapsed ? 'collapsed' : 'expanded';
  return opened ? 'overlay' : 'collapsed';
}

/**
 * The links a group shows: all of them, except that a folded advanced group
 * keeps only the current page, so the user still sees where they are.
 */
export function groupPages(group: RailGroup, advancedExpanded: boolean, current: PageId): PageEntry[] {
  const pages = PAGES.filter((page) => page.group === group);
  if (group !== 'advanced' || advancedExpanded) return pages;
  return pages.filter((page) => page.id === current);
}

/** True while the window is narrower than NARROW_WINDOW_QUERY allows. */
export function useNarrowWindow(): boolean {
  const [query] = useState(() => (typeof matchMedia === 'function' ? matchMedia(NARROW_WINDOW_QUERY) : null));
  const [narrow, setNarrow] = useState(query?.matches ?? false);
  useEffect(() => {
    if (!query) return;
    const onChange = () => setNarrow(query.matches);
    onChange();
    query.addEventListener('change', onChange);
    return () => query.removeEventListener('change', onChange);
  }, [query]);
  return narrow;
}
