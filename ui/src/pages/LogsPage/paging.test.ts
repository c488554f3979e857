import { describe, expect, it } from 'vitest';
import { canLoadMore, LOG_MAX_LIMIT, LOG_PAGE_SIZE, nextLimit } from './paging';

describe('log paging', () => {
  it.each([
    [LOG_PAGE_SIZE, 2 * LOG_PAGE_SIZE],
    [1900, LOG_MAX_LIMIT],
    [LOG_MAX_LIMIT, LOG_MAX_LIMIT],
    [0, 1 + LOG_PAGE_SIZE],
  ])('after a limit of %i the next page asks for %i', (limit, next) => {
    expect(nextLimit(limit)).toBe(next);
  });

  it.each([
    [300, 300, true], // a full page: there may be more
    [120, 300, false], // fewer than asked: that was all
    [2000, 2000, false], // the program answers no more than this
  ])('%i entries for a limit of %i: more = %s', (received, limit, more) => {
    expect(canLoadMore(received, limit)).toBe(more);
  });
});
