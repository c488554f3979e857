// Client-side routes. The address carries the page in its hash ("#/agents"), so
// a reload keeps the page whatever the program answers for unknown paths; a bare
// path such as "/agents" (the program answers it with index.html) is understood
// as well and turned into its hash form.

export const PAGE_IDS = [
  'chat',
  'agents',
  'knowledge',
  'memories',
  'skills',
  'tasks',
  'channels',
  'settings',
  'statistics',
  'logs',
  'avatar',
] as const;

export type PageId = (typeof PAGE_IDS)[number];

export const DEFAULT_PAGE: PageId = 'chat';

export interface Route {
  page: PageId;
  /** Path segments after the page, decoded, for pages with their own sub-views. */
  rest: string[];
}

/**
 * What the frame hands every page. It lives here, below both the page table
 * and the pages, so a page never imports the table that imports it.
 */
export interface PageProps {
  route: Route;
  navigate: (page: PageId, rest?: string[]) => void;
}

function isPageId(value: string): value is PageId {
  return (PAGE_IDS as readonly string[]).includes(value);
}

function segments(path: string): string[] {
  return path
    .split('/')
    .filter((part) => part.length > 0)
    .map((part) => {
      try {
        return decodeURIComponent(part);
      } catch {
        return part;
      }
    });
}

function routeOfPath(path: string): Route | null {
  const [first, ...rest] = segments(path.split('?')[0]);
  if (first === undefined || first === 'index.html') return null;
  return isPageId(first) ? { page: first, rest } : null;
}

/**
 * The route for a location: the hash decides when it names a page, else the
 * path does, else the default page. Unknown names fall back to the default page.
 */
export function parseRoute(hash: string, pathname = '/'): Route {
  const fromHash = routeOfPath(hash.replace(/^#!?/, ''));
  if (fromHash) return fromHash;
  const fromPath = routeOfPath(pathname);
  if (fromPath) return fromPath;
  return { page: DEFAULT_PAGE, rest: [] };
}

/** The hash that leads to a route ("#/logs", "#/knowledge/kb_default"). */
export function routeHash(page: PageId, rest: readonly string[] = []): string {
  return '#/' + [page, ...rest].map((part) => encodeURIComponent(part)).join('/');
}
