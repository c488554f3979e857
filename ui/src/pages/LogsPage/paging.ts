// Paging of the log viewer. The program answers the newest entries up to a
// limit (at most 2000), so a further page is asked for by raising the limit.

/** Entries asked for on the first page and added by each further one. */
export const LOG_PAGE_SIZE = 300;

/** The most entries the program answers in one list. */
export const LOG_MAX_LIMIT = 2000;

/** The limit that shows one page more than `limit`, never above the cap. */
export function nextLimit(limit: number, pageSize = LOG_PAGE_SIZE): number {
  return Math.min(LOG_MAX_LIMIT, Math.max(1, limit) + pageSize);
}

/**
 * Whether older entries may exist beyond what was shown: the answer filled
 * the limit and the limit can still grow.
 */
export function canLoadMore(received: number, limit: number): boolean {
  return received >= limit && limit < LOG_MAX_LIMIT;
}
